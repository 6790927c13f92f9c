#pragma once
// What the library asks of the desktop: open a file in its default application, show it
// selected in the file manager, put text on the clipboard. The views use the Qt desktop; tests
// record the calls. Callers check a path with `openable` before they open or reveal it.

#include <filesystem>
#include <functional>
#include <string>

namespace halyard {

class Desktop {
 public:
  // Why the desktop could not open a file, in words a person reads ("no application on this
  // computer opens this kind of file"); called later, on the main thread, only on failure.
  using OpenFailed = std::function<void(const std::string& reason)>;

  virtual ~Desktop() = default;
  virtual void openFile(const std::filesystem::path& file, OpenFailed failed) = 0;
  virtual void reveal(const std::filesystem::path& item) = 0;
  virtual void copyText(const std::string& text) = 0;
};

}  // namespace halyard

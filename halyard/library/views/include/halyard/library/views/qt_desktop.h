#pragma once
// The desktop as Qt and the session bus reach it: files open through the desktop's default
// application (xdg-open, whose failure says why: Qt's own opener reports success as soon as the
// opener starts), the file manager is asked over D-Bus to show an item selected (its folder is
// opened when no file manager answers), and text goes to the clipboard.

#include <string>

#include "halyard/library/document_browser/desktop.h"

namespace halyard {

class QtDesktop : public Desktop {
 public:
  // `opener` is the program run with the file's path; a test names a script of its own.
  explicit QtDesktop(std::string opener = "xdg-open") : opener_(std::move(opener)) {}
  void openFile(const std::filesystem::path& file, OpenFailed failed) override;
  void reveal(const std::filesystem::path& item) override;
  void copyText(const std::string& text) override;

 private:
  std::string opener_;
};

}  // namespace halyard

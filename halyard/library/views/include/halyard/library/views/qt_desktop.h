#pragma once
// The desktop as Qt and the session bus reach it: files open through the desktop's default
// application, the file manager is asked over D-Bus to show an item selected (its folder is
// opened when no file manager answers), and text goes to the clipboard.

#include "halyard/library/document_browser/desktop.h"

namespace halyard {

class QtDesktop : public Desktop {
 public:
  void openFile(const std::filesystem::path& file) override;
  void reveal(const std::filesystem::path& item) override;
  void copyText(const std::string& text) override;
};

}  // namespace halyard

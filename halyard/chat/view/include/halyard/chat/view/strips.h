#pragma once
// The compact strips around an answer: the model's reasoning (folded to one header line), the
// tools it called (with their arguments when unfolded) and the sources it cites. A strip keeps
// only its fold state, which survives every update of its message.

#include <QDialog>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "halyard/transcript/chat_message.h"
#include "halyard/chat/presentation/citation_lines.h"
#include "halyard/chat/view/platform_actions.h"

class QLabel;
class QMenu;
class QVBoxLayout;

namespace halyard {

class ThinkingStrip final : public QWidget {
  Q_OBJECT

 public:
  explicit ThinkingStrip(QWidget* parent = nullptr);

  void setThinking(const std::string& thinking, bool isThinking);
  bool expanded() const { return expanded_; }
  void toggle();
  QString headerText() const;
  QString bodyText() const;  // empty while folded

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void refresh();

  std::string thinking_;
  bool isThinking_ = false;
  bool expanded_ = false;
  QLabel* chevron_;
  QLabel* label_;
  QLabel* body_;
};

class ActivityStrip final : public QWidget {
  Q_OBJECT

 public:
  explicit ActivityStrip(QWidget* parent = nullptr);

  void setActivity(const std::vector<ToolActivity>& activity);
  bool expanded() const { return expanded_; }
  void toggle();
  // The visible text of each row ("Searching the web · The web", then the error when failed).
  QStringList rowTexts() const;
  // The arguments shown, one per call; empty while folded.
  QStringList shownArguments() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void rebuild();

  std::vector<ToolActivity> activity_;
  bool expanded_ = false;
  QVBoxLayout* rows_;
};

class ImagePreviewSheet final : public QDialog {
  Q_OBJECT

 public:
  explicit ImagePreviewSheet(Citation citation, QWidget* parent = nullptr);
  bool showsPicture() const { return !image_.isNull(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitPicture();

  Citation citation_;
  QImage image_;
  QLabel* picture_;
};

class CitationStrip final : public QWidget {
  Q_OBJECT

 public:
  using DocumentRoot = std::function<std::optional<std::filesystem::path>()>;
  CitationStrip(DocumentRoot documentRoot, PlatformActions actions, QWidget* parent = nullptr);

  void setCitations(const std::vector<Citation>& citations);
  // The lines as last drawn (the file test runs again at each update).
  const std::vector<CitationLine>& lines() const { return lines_; }
  // A click on line `index`: opens the page or file, or the picture's preview sheet.
  void activate(size_t index);
  // The context menu of line `index` (nothing for pictures and plain lines); the caller owns it.
  QMenu* contextMenu(size_t index);
  ImagePreviewSheet* previewSheet() const { return sheet_; }
  const std::optional<Citation>& previewed() const { return previewed_; }
  // Says why the last file asked for did not open; hidden until one fails.
  QLabel* problemLine() const { return problem_; }

 private:
  void rebuild();
  void openFile(const QString& path, const std::string& name);

  DocumentRoot documentRoot_;
  PlatformActions actions_;
  std::vector<Citation> citations_;
  std::vector<CitationLine> lines_;
  std::optional<Citation> previewed_;
  ImagePreviewSheet* sheet_ = nullptr;
  QVBoxLayout* rows_;
  QLabel* problem_;
};

// Whether bytes decode as a picture this platform can draw.
bool decodesAsImage(const std::optional<std::string>& bytes);

}  // namespace halyard

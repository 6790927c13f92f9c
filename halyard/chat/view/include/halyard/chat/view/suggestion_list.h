#pragma once
// Questions the user might ask, as clickable lines that wrap; a click hands the exact text to
// the owner. IndexedSuggestions makes them from the index monitor's status and follows it.

#include <QWidget>

#include <string>
#include <vector>

class QVBoxLayout;

namespace halyard {

class IndexMonitor;

class SuggestionList : public QWidget {
  Q_OBJECT

 public:
  explicit SuggestionList(std::vector<std::string> suggestions = {}, QWidget* parent = nullptr);

  void setSuggestions(const std::vector<std::string>& suggestions);
  const std::vector<std::string>& suggestions() const { return suggestions_; }
  // What a click on line `index` does.
  void click(size_t index);

 Q_SIGNALS:
  void picked(const QString& question);

 private:
  std::vector<std::string> suggestions_;
  QVBoxLayout* lines_;
};

class IndexedSuggestions final : public SuggestionList {
  Q_OBJECT

 public:
  static constexpr size_t kLimit = 4;
  explicit IndexedSuggestions(const IndexMonitor& monitor, QWidget* parent = nullptr);

 private:
  void refresh();
  const IndexMonitor& monitor_;
};

}  // namespace halyard

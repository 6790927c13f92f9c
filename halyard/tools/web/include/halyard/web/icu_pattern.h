#pragma once
// ICU regular expressions over UTF-8 text, matched in place (no copy to UTF-16), with match
// positions as byte offsets. ICU's matcher keeps its backtracking state on the heap, so lazy
// groups over a 4 MiB page cannot exhaust the stack the way std::regex does.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

struct URegularExpression;

namespace halyard::WebSearch {

class IcuPattern {
 public:
  struct Match {
    std::vector<std::pair<size_t, size_t>> groups;  // [begin, end) per group; group 0 the whole

    std::string_view group(std::string_view text, size_t index) const {
      return text.substr(groups[index].first, groups[index].second - groups[index].first);
    }
  };

  // Case-insensitive and dot-matches-line-separators when `caseless` (the page patterns);
  // nothing when the pattern does not compile.
  static std::optional<IcuPattern> compile(std::string_view pattern, bool caseless);

  // Every match over the whole text, in order.
  std::vector<Match> findAll(std::string_view text) const;

 private:
  struct Deleter {
    void operator()(URegularExpression* r) const;
  };
  std::shared_ptr<URegularExpression> regex_;
  size_t groupCount_ = 0;
};

}  // namespace halyard::WebSearch

#pragma once
// ICU regular expressions over page text. ICU's matcher keeps its backtracking state on the
// heap, so lazy groups over a 4 MiB page cannot exhaust the stack the way std::regex does. The
// text is handed to ICU as UTF-16, converted once per page (ICU matches its native form about
// twice as fast as UTF-8 read through UText), and the groups come back as UTF-8.
//
// Caseless patterns written in lower case run case-sensitively over a case-folded copy of the
// text, which gives the same matches as ICU's caseless mode for such patterns (only ASCII
// letters, the Kelvin sign and the long s fold to ASCII letters) at about twice its speed; the
// groups are then taken from the original text, which has the same layout.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct URegularExpression;

namespace halyard::WebSearch {

// A text converted once for any number of patterns; ill-formed UTF-8 reads as U+FFFD.
class IcuText {
 public:
  explicit IcuText(std::string_view utf8);
  const std::u16string& units() const { return units_; }
  const std::u16string& folded() const { return folded_; }

 private:
  std::u16string units_;
  std::u16string folded_;
};

class IcuPattern {
 public:
  struct Match {
    std::vector<std::string> groups;  // group 0 the whole match; empty for a group that took no part
  };

  // Case-insensitive and dot-matches-line-separators when `caseless` (the page patterns);
  // nothing when the pattern does not compile.
  static std::optional<IcuPattern> compile(std::string_view pattern, bool caseless);

  // Every match over the whole text, in order.
  std::vector<Match> findAll(const IcuText& text) const;
  std::vector<Match> findAll(std::string_view utf8) const { return findAll(IcuText(utf8)); }

 private:
  struct Deleter {
    void operator()(URegularExpression* r) const;
  };
  std::shared_ptr<URegularExpression> regex_;
  size_t groupCount_ = 0;
  bool overFolded_ = false;  // matched case-sensitively against IcuText::folded()
};

}  // namespace halyard::WebSearch

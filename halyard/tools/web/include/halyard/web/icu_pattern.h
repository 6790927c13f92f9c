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

// A text converted once for any number of patterns; each ill-formed byte reads as U+FFFD. It
// refers to the UTF-8 it was made from, which must outlive it: groups are cut from there.
class IcuText {
 public:
  explicit IcuText(std::string_view utf8);

  std::string_view utf8() const { return utf8_; }
  // The UTF-16 form with letters folded to lower case (see above).
  const std::vector<char16_t>& folded() const { return folded_; }
  // The UTF-8 byte offset of a UTF-16 offset, walking forward from a known pair of offsets.
  size_t byteOffset(size_t unit, size_t fromUnit, size_t fromByte) const;

 private:
  std::string_view utf8_;
  std::vector<char16_t> folded_;
};

class IcuPattern {
 public:
  struct Match {
    std::vector<std::string> groups;  // group 0 the whole match; empty for a group that took no part
  };

  // Case-insensitive and dot-matches-line-separators, the options of every page pattern; the
  // pattern must be written in lower case. Nothing when it does not compile or is not.
  static std::optional<IcuPattern> compile(std::string_view pattern);

  // Every match over the whole text, in order.
  std::vector<Match> findAll(const IcuText& text) const;
  std::vector<Match> findAll(std::string_view utf8) const { return findAll(IcuText(utf8)); }

 private:
  struct Deleter {
    void operator()(URegularExpression* r) const;
  };
  std::shared_ptr<URegularExpression> regex_;
  size_t groupCount_ = 0;
};

}  // namespace halyard::WebSearch

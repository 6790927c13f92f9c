// RTF to plain text, for the hidden twin of a note the user edited in a word processor. Only
// the visible characters matter: destinations that hold no text (font and colour tables, style
// sheets, document info, pictures, field instructions and every {\*...} group) are skipped.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "halyard/tools/notes/note_format.h"

namespace halyard {

namespace {

// Windows-1252 at 0x80..0x9F (0 where the code page has no character); the rest is Latin-1.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Words are matched whole and by exact case. Groups marked with `\*` need no entry here, as the
// star itself makes them skipped.
bool isSkippedDestination(std::string_view word) {
  static constexpr std::string_view kSkipped[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "fldinst",
                                                  "listtable", "listoverridetable", "header", "footer", "themedata",
                                                  "datastore", "latentstyles", "rsidtbl", "xmlnstbl", "generator"};
  for (auto s : kSkipped) {
    if (word == s) return true;
  }
  return false;
}

struct GroupState {
  bool skip = false;
  int unicodeSkip = 1;  // \ucN: fallback characters after each \uN
};

class Reader {
 public:
  // Holds a view only, so the RTF must outlive the reader. run() moves the result out and is meant
  // for a single call.
  explicit Reader(std::string_view rtf) : in_(rtf) {}

  std::string run() {
    // The base state is never popped, so groups_.back() is valid even for text outside any group
    // or after a surplus "}".
    groups_.push_back({});
    while (at_ < in_.size()) {
      char c = in_[at_];
      if (c == '{') {
        ++at_;
        groups_.push_back(groups_.back());
        continue;
      }
      if (c == '}') {
        ++at_;
        if (groups_.size() > 1) groups_.pop_back();
        continue;
      }
      if (c == '\\') {
        controlSequence();
        continue;
      }
      ++at_;
      // Raw line breaks are mere layout in RTF; the visible ones come from control words.
      if (c == '\r' || c == '\n') continue;
      if (fallbackToSkip_ > 0) {
        --fallbackToSkip_;
        continue;
      }
      emitByte(static_cast<unsigned char>(c));
    }
    flushSurrogate();
    return std::move(out_);
  }

 private:
  std::string_view in_;
  size_t at_ = 0;
  std::vector<GroupState> groups_;
  int fallbackToSkip_ = 0;
  char16_t pendingHigh_ = 0;
  std::string out_;

  bool skipping() const { return groups_.back().skip; }

  void emit(char32_t cp) {
    if (skipping()) return;
    if (pendingHigh_) {
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        common::utf8_append(out_, 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (cp - 0xDC00));
        pendingHigh_ = 0;
        return;
      }
      flushSurrogate();
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      pendingHigh_ = static_cast<char16_t>(cp);
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
    common::utf8_append(out_, cp);
  }

  void flushSurrogate() {
    if (!pendingHigh_) return;
    pendingHigh_ = 0;
    if (!skipping()) out_ += common::kUtf8Replacement;
  }

  void emitByte(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) {
      char16_t mapped = kCp1252High[byte - 0x80];
      // A zero in the table means the code page has no character there, so the replacement
      // character is shown.
      emit(mapped ? mapped : 0xFFFD);
    } else {
      emit(byte);
    }
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads one control symbol or control word. Every path moves past the backslash, so run() always
  // makes progress, even on a backslash at the very end.
  void controlSequence() {
    ++at_;  // the backslash
    if (at_ >= in_.size()) return;
    char c = in_[at_];
    auto isLetter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    if (!isLetter(c)) {
      ++at_;
      switch (c) {
        case '\\': case '{': case '}': literal(static_cast<unsigned char>(c)); return;
        case '~': literal(0xA0); return;
        case '_': literal(0x2011); return;
        case '\r': case '\n': literal('\n'); return;  // "\" before a line break is \par
        // The rest of the current group is ignored until its closing brace restores the outer
        // state.
        case '*': groups_.back().skip = true; return;
        case '\'': {
          int high = at_ < in_.size() ? hexValue(in_[at_]) : -1;
          int low = at_ + 1 < in_.size() ? hexValue(in_[at_ + 1]) : -1;
          // With bad or missing digits only `\'` is consumed, and what follows is read as ordinary
          // text.
          if (high < 0 || low < 0) return;
          at_ += 2;
          if (fallbackToSkip_ > 0) {
            --fallbackToSkip_;
            return;
          }
          emitByte(static_cast<unsigned char>(high * 16 + low));
          return;
        }
        default: return;  // \- (optional hyphen), \| and other symbols show nothing
      }
    }
    size_t start = at_;
    while (at_ < in_.size() && isLetter(in_[at_])) ++at_;
    std::string_view word = in_.substr(start, at_ - start);
    bool hasNumber = false;
    long number = 0;
    bool negative = false;
    if (at_ < in_.size() && in_[at_] == '-') {
      negative = true;
      ++at_;
    }
    while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9') {
      hasNumber = true;
      // Digits beyond the cap are read but not added, so the number stays below 10,000,000 and
      // cannot overflow.
      if (number < 1'000'000) number = number * 10 + (in_[at_] - '0');
      ++at_;
    }
    if (negative) number = -number;
    // One space after a control word is its delimiter and not text; a second space is kept.
    if (at_ < in_.size() && in_[at_] == ' ') ++at_;
    controlWord(word, hasNumber, number);
  }

  void literal(char32_t cp) {
    if (fallbackToSkip_ > 0) {
      --fallbackToSkip_;
      return;
    }
    emit(cp);
  }

  void controlWord(std::string_view word, bool hasNumber, long number) {
    if (isSkippedDestination(word)) {
      groups_.back().skip = true;
      return;
    }
    if (word == "uc") {
      groups_.back().unicodeSkip = hasNumber && number >= 0 ? static_cast<int>(number) : 1;
      return;
    }
    if (word == "u" && hasNumber) {
      // Values above 32767 are written as negative numbers: -8704 stands for 56832, which is
      // 0xDE00.
      long value = number < 0 ? number + 65536 : number;
      fallbackToSkip_ = 0;
      emit(static_cast<char32_t>(value & 0xFFFF));
      fallbackToSkip_ = groups_.back().unicodeSkip;
      return;
    }
    fallbackToSkip_ = 0;
    if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
      emit('\n');
    } else if (word == "tab" || word == "cell") {
      emit('\t');
    } else if (word == "emdash") {
      emit(0x2014);
    } else if (word == "endash") {
      emit(0x2013);
    } else if (word == "bullet") {
      emit(0x2022);
    } else if (word == "lquote") {
      emit(0x2018);
    } else if (word == "rquote") {
      emit(0x2019);
    } else if (word == "ldblquote") {
      emit(0x201C);
    } else if (word == "rdblquote") {
      emit(0x201D);
    }
  }
};

}  // namespace

// nullopt means the data does not begin as RTF, which differs from an empty string for a note
// without text. append refuses to add to such a note.
std::optional<std::string> NoteFormat::plainText(std::string_view rtf) {
  size_t start = 0;
  while (start < rtf.size() && (rtf[start] == ' ' || rtf[start] == '\n' || rtf[start] == '\r' || rtf[start] == '\t')) {
    ++start;
  }
  if (rtf.substr(start, 5) != "{\\rtf") return std::nullopt;
  return Reader(rtf.substr(start)).run();
}

}  // namespace halyard

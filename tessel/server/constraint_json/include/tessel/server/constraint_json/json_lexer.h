#pragma once
// Byte-at-a-time readers of the JSON pieces both constraint grammars share: string contents
// and numbers, with JSON's own syntax (no raw control bytes in strings, escapes checked,
// surrogate escapes paired; numbers as -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessel::server::constraint_json {

inline constexpr bool is_json_ws(uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// The longest run of whitespace bytes the grammars accept inside a string, and between tokens
// (a line break and a few blanks of indentation): a model stuck emitting blanks ends up masked
// instead of filling its budget.
inline constexpr uint32_t kMaxWhitespaceRun = 64;
inline constexpr uint32_t kMaxFreeWhitespaceRun = 8;

// Counts one byte into the run of whitespace bytes before it; false when the byte would make
// the run longer than `limit`.
inline bool count_whitespace(uint32_t& run, bool ws, uint32_t limit) {
  if (!ws) {
    run = 0;
    return true;
  }
  if (run >= limit) return false;
  ++run;
  return true;
}

// How many characters a string may hold (code points: an escape is one, a surrogate pair one).
struct StringLength {
  uint32_t min = 0;
  uint32_t max = std::numeric_limits<uint32_t>::max();

  bool bounded() const { return min > 0 || max != std::numeric_limits<uint32_t>::max(); }
};

// The contents of a JSON string, after its opening quote.
class StringReader {
 public:
  enum class Step : uint8_t { Stay, Close, Reject };

  StringReader() = default;
  explicit StringReader(StringLength length) : length_(length) {}

  Step step(uint8_t b);
  // Not inside an escape: the next byte is read as plain content.
  bool plain() const { return !escape_ && hex_left_ == 0 && surrogate_ == Surrogate::None; }
  // Characters the string may still take before its length bound decides what comes next: 0
  // while it is shorter than its minimum, the room left below its maximum otherwise.
  uint32_t room() const {
    if (chars_ < length_.min) return 0;
    return length_.max - std::min(chars_, length_.max);
  }

 private:
  enum class Surrogate : uint8_t { None, HighRead, ReadingLow };
  Step end_unit();
  // Counts the first byte of one more character; false when the string is full.
  bool take_char();

  StringLength length_;
  uint32_t chars_ = 0;
  bool escape_ = false;
  uint8_t hex_left_ = 0;  // hex digits still to come in a \u escape
  uint16_t unit_ = 0;     // the code unit of that escape so far
  Surrogate surrogate_ = Surrogate::None;
};

// A JSON number; `integer` rules out a fraction and an exponent.
class NumberReader {
 public:
  // Continue: the byte belongs to the number. End: it does not, and the number is complete
  // (the caller hands the byte on). Reject: the byte cannot follow.
  enum class Step : uint8_t { Continue, End, Reject };

  explicit NumberReader(bool integer = false) : integer_(integer) {}
  Step step(uint8_t b);
  // The bytes so far form a whole number.
  bool complete() const;
  bool integer() const { return integer_; }

  // Digits a number may have, so that a weak model cannot spend its budget on one: an integer
  // stays within a signed 64-bit value; a number's whole part has at most 19 digits, its
  // fraction 17 (what a double can tell apart) and its exponent 3.
  static constexpr uint32_t kMaxWholeDigits = 19;
  static constexpr uint32_t kMaxFractionDigits = 17;
  static constexpr uint32_t kMaxExponentDigits = 3;

 private:
  enum class Phase : uint8_t { Start, Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };
  // Takes one more digit of the current part; false when the part is full.
  bool take_digit(uint8_t b);

  Phase phase_ = Phase::Start;
  bool integer_ = false;
  bool negative_ = false;
  uint32_t digits_ = 0;     // digits of the current part
  uint64_t magnitude_ = 0;  // an integer's value so far, without its sign
};

}  // namespace tessel::server::constraint_json

/*
 * Reads JSON strings and numbers byte by byte, reporting after each byte whether the token goes
 * on, ends or fails. StringReader starts after the opening quote and tracks escapes, surrogate
 * pairs and the character count. NumberReader walks the phases of the number syntax and returns
 * End on the first byte that doesn't belong to the number, which the caller must then handle
 * itself.
 */
#include "tessel/server/constraint_json/json_lexer.h"

namespace tessel::server::constraint_json {
namespace {

int hex_value(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

}  // namespace

StringReader::Step StringReader::step(uint8_t b) {
  if (hex_left_ > 0) {
    const int v = hex_value(b);
    if (v < 0) return Step::Reject;
    unit_ = static_cast<uint16_t>((unit_ << 4) | v);
    return --hex_left_ == 0 ? end_unit() : Step::Stay;
  }
  if (escape_) {
    escape_ = false;
    if (surrogate_ == Surrogate::HighRead) {
      // A high surrogate must be followed by the \u escape of a low one.
      if (b != 'u') return Step::Reject;
      surrogate_ = Surrogate::ReadingLow;
      hex_left_ = 4;
      unit_ = 0;
      return Step::Stay;
    }
    switch (b) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return Step::Stay;
      case 'u':
        hex_left_ = 4;
        unit_ = 0;
        return Step::Stay;
      default:
        return Step::Reject;
    }
  }
  if (b == '\\') {
    // The low half of a surrogate pair belongs to the character its high half began.
    if (surrogate_ != Surrogate::HighRead && !take_char()) return Step::Reject;
    escape_ = true;
    return Step::Stay;
  }
  // After a high surrogate only a backslash may follow; even the closing quote is refused.
  if (surrogate_ == Surrogate::HighRead) return Step::Reject;
  if (b == '"') return chars_ >= length_.min ? Step::Close : Step::Reject;
  if (b < 0x20) return Step::Reject;
  // UTF-8 continuation bytes have the form 10xxxxxx and begin no character, so only the lead byte
  // counts: C3 A9 is one character.
  const bool continuation = (b & 0xC0) == 0x80;
  return continuation || take_char() ? Step::Stay : Step::Reject;
}

// Tests before counting, so chars_ never passes the maximum, and a maximum of 0 allows only the
// empty string.
bool StringReader::take_char() {
  if (chars_ >= length_.max) return false;
  ++chars_;
  return true;
}

StringReader::Step StringReader::end_unit() {
  const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
  const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
  if (surrogate_ == Surrogate::ReadingLow) {
    if (!low) return Step::Reject;
    surrogate_ = Surrogate::None;
    return Step::Stay;
  }
  if (low) return Step::Reject;
  if (high) surrogate_ = Surrogate::HighRead;
  return Step::Stay;
}

// The phase selects the digit limit, so callers set phase_ before the call. digits_ counts within
// one part of the number and restarts at the fraction and the exponent.
bool NumberReader::take_digit(uint8_t b) {
  const uint32_t limit = phase_ == Phase::Frac       ? kMaxFractionDigits
                         : phase_ == Phase::ExpDigits ? kMaxExponentDigits
                                                      : kMaxWholeDigits;
  if (digits_ >= limit) return false;
  if (integer_) {
    // The negative range of int64_t reaches one further than the positive, hence the extra 1.
    const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative_ ? 1 : 0);
    const uint64_t digit = b - '0';
    // Tests for overflow before multiplying. After 922337203685477580, a positive number may take
    // a 7, since (most - 7) / 10 equals that magnitude, but not an 8, where the quotient is one
    // lower.
    if (magnitude_ > (most - digit) / 10) return false;
    magnitude_ = magnitude_ * 10 + digit;
  }
  ++digits_;
  return true;
}

NumberReader::Step NumberReader::step(uint8_t b) {
  const bool digit = is_digit(b);
  const bool fraction_or_exponent = !integer_ && (b == '.' || b == 'e' || b == 'E');
  switch (phase_) {
    case Phase::Start:
    case Phase::Minus:
      if (b == '-' && phase_ == Phase::Start) {
        phase_ = Phase::Minus;
        negative_ = true;
      } else if (b == '0') {
        phase_ = Phase::Zero;
      } else if (digit) {
        phase_ = Phase::Int;
        take_digit(b);
      } else {
        return Step::Reject;
      }
      return Step::Continue;
    case Phase::Zero:
    case Phase::Int:
      if (digit && phase_ == Phase::Int) return take_digit(b) ? Step::Continue : Step::Reject;
      if (digit) return Step::Reject;  // no leading zeros
      if (fraction_or_exponent) {
        phase_ = b == '.' ? Phase::Dot : Phase::Exp;
        digits_ = 0;
        return Step::Continue;
      }
      // With integer_ set, a point or exponent letter also ends the number here and is left to the
      // caller.
      return Step::End;
    case Phase::Dot:
      if (!digit) return Step::Reject;
      phase_ = Phase::Frac;
      take_digit(b);
      return Step::Continue;
    case Phase::Frac:
      if (digit) return take_digit(b) ? Step::Continue : Step::Reject;
      if (b == 'e' || b == 'E') {
        phase_ = Phase::Exp;
        digits_ = 0;
        return Step::Continue;
      }
      return Step::End;
    case Phase::Exp:
      if (b == '+' || b == '-') {
        phase_ = Phase::ExpSign;
        return Step::Continue;
      }
      [[fallthrough]];
    case Phase::ExpSign:
      if (!digit) return Step::Reject;
      phase_ = Phase::ExpDigits;
      take_digit(b);
      return Step::Continue;
    case Phase::ExpDigits:
      if (!digit) return Step::End;
      return take_digit(b) ? Step::Continue : Step::Reject;
  }
  return Step::Reject;
}

// Tells whether the bytes so far form a whole number, for when no further byte comes to end it.
// Texts such as -, 1. and 1e+ do not.
bool NumberReader::complete() const {
  return phase_ == Phase::Zero || phase_ == Phase::Int || phase_ == Phase::Frac || phase_ == Phase::ExpDigits;
}

}  // namespace tessel::server::constraint_json

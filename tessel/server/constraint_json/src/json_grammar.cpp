/*
 * Checks JSON one byte at a time: step() returns false as soon as a byte can't continue the text.
 * stack_ keeps one flag per open container, nonzero for an object, and state_ says what may come
 * next. Strings and numbers are passed to StringReader and NumberReader, whose answers decide when
 * a value ends. A refused byte can still have changed the state, so a caller that wants to carry
 * on must try it on a copy.
 */
#include "tessel/server/constraint_json/json_grammar.h"

#include <string_view>

namespace tessel::server::constraint_json {
namespace {

constexpr std::string_view kLiterals[] = {"true", "false", "null"};

}  // namespace

bool JsonGrammar::step(uint8_t b) {
  const bool ws = is_json_ws(b);
  const uint32_t limit = state_ == State::InString ? kMaxWhitespaceRun : kMaxFreeWhitespaceRun;
  if (!count_whitespace(ws_run_, ws, limit)) return false;
  switch (state_) {
    case State::InString:
      switch (string_.step(b)) {
        case StringReader::Step::Stay:
          return true;
        case StringReader::Step::Close:
          if (is_key_) {
            state_ = State::Colon;
          } else {
            value_complete();
          }
          return true;
        case StringReader::Step::Reject:
          return false;
      }
      return false;
    case State::Number:
      switch (number_.step(b)) {
        case NumberReader::Step::Continue:
          return true;
        // A number has no closing byte of its own, so the byte that ends it must be handled in the
        // same call. In [12] the closing bracket first completes 12, then after_value() uses it to
        // close the array.
        case NumberReader::Step::End:
          value_complete();
          return ws || after_value(b);
        case NumberReader::Step::Reject:
          return false;
      }
      return false;
    case State::Literal: {
      const std::string_view word = kLiterals[literal_];
      if (b != static_cast<uint8_t>(word[literal_pos_])) return false;
      if (++literal_pos_ == word.size()) value_complete();
      return true;
    }
    default:
      break;
  }
  // Strings, numbers and literals have returned by now, so this whitespace lies between tokens and
  // changes no state.
  if (ws) return true;
  switch (state_) {
    case State::Value:
      return enter_value(b);
    case State::ObjectStart:
      if (b == '"') {
        state_ = State::InString;
        is_key_ = true;
        string_ = StringReader();
        return true;
      }
      // after_comma_ tells {} from {"a":1,}: both reach this state, but only the first may close
      // here.
      return b == '}' && !after_comma_ && close(true);
    case State::Colon:
      if (b != ':') return false;
      state_ = State::Value;
      return true;
    case State::ArrayStart:
      if (b == ']') return !after_comma_ && close(false);
      return enter_value(b);
    case State::AfterValue:
      return after_value(b);
    default:
      return false;  // Done
  }
}

bool JsonGrammar::enter_value(uint8_t b) {
  switch (b) {
    case '"':
      state_ = State::InString;
      is_key_ = false;
      string_ = StringReader();
      return true;
    case '[':
    case '{':
      stack_.push_back(b == '{');
      state_ = b == '{' ? State::ObjectStart : State::ArrayStart;
      // The enclosing container may have left this true. Without the reset, the inner array in
      // [1,[]] could not close.
      after_comma_ = false;
      return true;
    case 't':
    case 'f':
    case 'n':
      state_ = State::Literal;
      literal_ = b == 't' ? 0 : b == 'f' ? 1 : 2;
      // The first letter was matched by the switch, so comparison resumes at the second.
      literal_pos_ = 1;
      return true;
    default:
      if (b != '-' && (b < '0' || b > '9')) return false;
      state_ = State::Number;
      number_ = NumberReader();
      return number_.step(b) == NumberReader::Step::Continue;
  }
}

bool JsonGrammar::close(bool object) {
  if (stack_.empty() || (stack_.back() != 0) != object) return false;
  // The pop comes first because the closed container is itself a value of the one around it, which
  // must be on top when value_complete() runs.
  stack_.pop_back();
  value_complete();
  return true;
}

bool JsonGrammar::after_value(uint8_t b) {
  if (stack_.empty()) return false;
  const bool object = stack_.back() != 0;
  if (b == ',') {
    state_ = object ? State::ObjectStart : State::ArrayStart;
    after_comma_ = true;
    return true;
  }
  return b == (object ? '}' : ']') && close(object);
}

}  // namespace tessel::server::constraint_json

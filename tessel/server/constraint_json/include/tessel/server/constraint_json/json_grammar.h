#pragma once
// A byte-level recogniser of one JSON value (any kind), checking structure and JSON's lexical
// rules; duplicate keys are not checked.

#include <cstdint>
#include <vector>

#include "tessel/server/constraint_json/json_lexer.h"
#include "tessel/server/constraint_json/token_index.h"

namespace tessel::server::constraint_json {

class JsonGrammar {
 public:
  enum class State : uint8_t {
    Value,        // a value is expected
    InString,     // inside a string (is_key says whether it is an object key)
    Number,
    Literal,      // inside true, false or null
    ObjectStart,  // after "{" or a comma in an object: a key (or "}" when not after a comma)
    Colon,
    ArrayStart,   // after "[" or a comma in an array: a value (or "]" when not after a comma)
    AfterValue,   // after a value inside a container
    Done,         // the outermost value is complete
  };

  // Accepted or rejected; after a rejection the grammar is not used again.
  bool step(uint8_t b);

  State state() const { return state_; }
  bool done() const { return state_ == State::Done; }
  void force_done() { state_ = State::Done; }
  uint32_t ws_run() const { return ws_run_; }
  size_t depth() const { return stack_.size(); }
  StringMode string_mode() const {
    return state_ == State::InString && string_.plain() ? StringMode::ContentFree : StringMode::None;
  }
  uint32_t string_room() const { return string_.room(); }

 private:
  bool enter_value(uint8_t b);
  void value_complete() { state_ = stack_.empty() ? State::Done : State::AfterValue; }
  bool close(bool object);
  bool after_value(uint8_t b);

  std::vector<uint8_t> stack_;  // one entry per open container, innermost last: 1 = object
  uint32_t ws_run_ = 0;
  State state_ = State::Value;
  bool is_key_ = false;
  bool after_comma_ = false;
  uint8_t literal_ = 0;  // 0 true, 1 false, 2 null
  uint8_t literal_pos_ = 0;
  StringReader string_;
  NumberReader number_;
};

}  // namespace tessel::server::constraint_json

#pragma once
// A line-based question-and-answer exchange: a prompt is printed without a line feed and its
// answer read from the same line. At the end of input every prompt yields its default, and the
// dialogue says so, so that callers never ask the same question forever.

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "quarry/core/error.h"

namespace quarry::setup {

class Dialogue {
 public:
  Dialogue(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  // Prints "label [default]: " ("label: " without a default) and reads one line; the answer
  // trimmed, or the default when that is empty.
  Result<std::string> prompt(std::string_view label, std::string_view default_text);

  // Prompts "question (Y/n)" or "question (y/N)"; "y"/"yes" and "n"/"no" in any case answer,
  // anything else gives the default.
  Result<bool> ask_yes_no(std::string_view question, bool default_yes);

  // Whether standard input has ended: every further prompt yields its default.
  bool input_ended() const { return ended_; }

  std::ostream& out() { return out_; }

 private:
  std::istream& in_;
  std::ostream& out_;
  bool ended_ = false;
};

}  // namespace quarry::setup

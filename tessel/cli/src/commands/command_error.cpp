/*
 * Builds the errors that commands return and turns them into the text the user sees. An error
 * holds either a chain of messages, outermost first, or a text with its own exit status, and
 * report() goes by whether the chain is empty.
 */
#include "tessel/cli/commands/command_error.h"

namespace tessel::commands {
namespace {

// The text with `first` before its first line and `rest` before every later one.
std::string indented(const std::string& text, const std::string& first, const std::string& rest) {
  std::string out = first;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  return out + "\n";
}

}  // namespace

CommandError CommandError::caused(std::string message, std::string cause) {
  CommandError error(std::move(message));
  error.chain_.push_back(std::move(cause));
  return error;
}

CommandError CommandError::exit(int status, std::string text) {
  CommandError error;
  error.status_ = status;
  error.exit_text_ = std::move(text);
  return error;
}

// Puts the new message in front, so it becomes the headline and the former headline its first
// cause.
CommandError CommandError::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string CommandError::report() const {
  if (chain_.empty()) return exit_text_;
  std::string out = "Error: " + chain_.front() + "\n";
  // A single cause is printed without a number. With more they count from 0, and the seven spaces
  // for later lines match the width of "    0: ".
  if (chain_.size() == 2) {
    out += "\nCaused by:\n" + indented(chain_[1], "    ", "    ");
  } else if (chain_.size() > 2) {
    out += "\nCaused by:\n";
    for (size_t i = 1; i < chain_.size(); ++i)
      out += indented(chain_[i], "    " + std::to_string(i - 1) + ": ", "       ");
  }
  return out;
}

}  // namespace tessel::commands

#include "quarry/setup/dialogue.h"

#include "quarry/core/text.h"

namespace quarry::setup {

Result<std::string> Dialogue::prompt(std::string_view label, std::string_view default_text) {
  out_ << label;
  if (!default_text.empty()) out_ << " [" << default_text << "]";
  out_ << ": ";
  out_.flush();
  if (!out_) return common::fail(Error("could not write to standard output"));
  std::string line;
  if (ended_ || !std::getline(in_, line)) {
    if (in_.bad()) return common::fail(Error("could not read standard input"));
    out_ << "\n";  // no answer was typed, so no line feed either: keeps what follows off the prompt's line
    ended_ = true;
    line.clear();
  } else if (in_.eof()) {
    ended_ = true;
  }
  const std::string_view answer = text::trim(line);
  return std::string(answer.empty() ? default_text : answer);
}

Result<bool> Dialogue::ask_yes_no(std::string_view question, bool default_yes) {
  const std::string label = std::string(question) + (default_yes ? " (Y/n)" : " (y/N)");
  const std::string answer = text::to_lower(TRY(prompt(label, "")));
  if (answer == "y" || answer == "yes") return true;
  if (answer == "n" || answer == "no") return false;
  return default_yes;
}

}  // namespace quarry::setup

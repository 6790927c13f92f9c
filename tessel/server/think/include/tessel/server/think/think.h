#pragma once
// Splits one generation's token texts into reasoning and answer: removes the reasoning markers,
// labels each piece, and counts reasoning tokens against an optional thinking budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/models/family/family.h"

namespace tessel::server {

// Reasoning styles, a fact of each model family's row.
using models::family::ThinkStyle;

class ThinkSplitter {
 public:
  // None for style 0. Any other non-zero style takes the channel markers. An override that is
  // present but empty is refused: an empty marker would match at every position.
  //
  // `prompt_end` is the text of the prompt's last tokens. When the request does not say whether
  // to think and the prompt itself ends after a marker, the generation starts where that marker
  // leaves it: a template that closed an empty thought ("<think>\n\n</think>\n") asked for the
  // answer, and its text is no reasoning.
  static Result<std::optional<ThinkSplitter>> for_style(uint8_t style, std::optional<bool> enable_thinking,
                                                        std::optional<uint32_t> budget,
                                                        std::optional<std::string> open_override,
                                                        std::optional<std::string> close_override,
                                                        std::string_view prompt_end = {});

  // The piece without its markers, and whether the text after the piece is reasoning.
  std::pair<std::string, bool> step(std::string_view piece);

  // Set once, by the token that exceeds the budget; the step callback clears it after forcing
  // the closing marker.
  bool force_close = false;

  bool in_think() const { return in_think_; }
  bool exhausted() const { return exhausted_; }
  uint32_t count() const { return count_; }
  const std::string& open() const { return open_; }
  const std::string& close() const { return close_; }

 private:
  ThinkSplitter() = default;

  std::string open_;
  std::string close_;
  std::optional<uint32_t> budget_;
  uint32_t count_ = 0;  // reasoning tokens over every block of the generation; never reset
  bool in_think_ = false;
  bool exhausted_ = false;  // once set, the budget is never counted again
};

}  // namespace tessel::server

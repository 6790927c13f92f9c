/*
 * Separates reasoning from answer while token texts stream through. for_style picks the markers
 * and the starting state, then step strips markers from each piece, switches state at each one and
 * charges the budget. When the budget is exceeded, step only raises force_close; the text itself
 * goes on unchanged.
 */
#include "tessel/server/think/think.h"

namespace tessel::server {

Result<std::optional<ThinkSplitter>> ThinkSplitter::for_style(uint8_t style, std::optional<bool> enable_thinking,
                                                              std::optional<uint32_t> budget,
                                                              std::optional<std::string> open_override,
                                                              std::optional<std::string> close_override,
                                                              std::string_view prompt_end) {
  if (style == static_cast<uint8_t>(ThinkStyle::None)) return std::optional<ThinkSplitter>();
  if ((open_override && open_override->empty()) || (close_override && close_override->empty()))
    return common::fail(Error::other(
        "for_style: thinking_start_token and thinking_end_token must not be empty (omit them to use the model's "
        "own markers)"));
  const bool tags = style == static_cast<uint8_t>(ThinkStyle::ThinkTags);
  ThinkSplitter s;
  s.open_ = open_override ? std::move(*open_override) : std::string(tags ? "<think>" : "<|channel>");
  s.close_ = close_override ? std::move(*close_override) : std::string(tags ? "</think>" : "<channel|>");
  s.budget_ = budget;
  bool starts_thinking = enable_thinking.value_or(true);
  if (!enable_thinking) {
    // The later marker decides. In "<think>\n\n</think>\n" the opening one is at 0 and the closing
    // one at 9, so generation starts in the answer.
    const size_t open = prompt_end.rfind(s.open_), close = prompt_end.rfind(s.close_);
    if (open != std::string_view::npos || close != std::string_view::npos)
      starts_thinking = close == std::string_view::npos || (open != std::string_view::npos && open > close);
  }
  // Channel styles start outside reasoning even when thinking is enabled; an opening marker in the
  // output switches them.
  s.in_think_ = tags && starts_thinking;
  return std::optional<ThinkSplitter>(std::move(s));
}

std::pair<std::string, bool> ThinkSplitter::step(std::string_view piece) {
  std::string out;
  std::string_view rest = piece;
  // Each round removes a marker, and for_style refuses empty ones, so the loop ends.
  for (;;) {
    const size_t o = rest.find(open_);
    const size_t c = rest.find(close_);
    if (o == std::string_view::npos && c == std::string_view::npos) break;
    // At the same position the closing marker wins.
    const bool take_close = c != std::string_view::npos && (o == std::string_view::npos || c <= o);
    const size_t at = take_close ? c : o;
    out.append(rest.substr(0, at));
    in_think_ = !take_close;
    rest.remove_prefix(at + (take_close ? close_.size() : open_.size()));
  }
  out.append(rest);
  // The state after the piece decides, and a piece counts once whatever its length. With a budget
  // of 2, the third counted piece sets both flags.
  if (budget_ && in_think_ && !exhausted_) {
    ++count_;
    if (count_ > *budget_) {
      exhausted_ = true;
      force_close = true;
    }
  }
  return {std::move(out), in_think_};
}

}  // namespace tessel::server

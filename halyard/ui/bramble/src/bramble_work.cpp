/*
 * Derives the persona's work from a message, and from that work the scenes to play, and computes
 * the seed and shimmer values for the working line. Tool rows outrank reasoning, and a running
 * tool outranks finished ones.
 */
#include "halyard/ui/bramble/bramble_work.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halyard {

using bramble::Scene;

std::optional<BrambleWork> BrambleWork::current(const ChatMessage& message) {
  if (message.role != ChatMessage::Role::assistant || !message.isStreaming || !message.text.empty()) {
    return std::nullopt;
  }
  if (!message.activity.empty()) {
    // Searched from the newest back: with search_web running and a later save_note done, the work
    // is venturing. Once both have ended it is considering save_note, the last one started.
    for (auto it = message.activity.rbegin(); it != message.activity.rend(); ++it) {
      if (it->state.kind == ToolActivity::State::Kind::running) return forTool(it->tool);
    }
    return considering(message.activity.back().tool);
  }
  return BrambleWork{message.thinking.empty() ? Kind::rousing : Kind::pondering, {}};
}

BrambleWork BrambleWork::forTool(std::string_view tool) {
  struct Row {
    std::string_view name;
    Kind kind;
  };
  static constexpr Row kExact[] = {
      {"search_web", Kind::venturing},        {"save_note", Kind::noting},
      {"update_note", Kind::noting},          {"delete_note", Kind::noting},
      {"revise_note", Kind::noting},          {"remember", Kind::recalling},
      {"list_remembered", Kind::recalling},   {"update_setting", Kind::tinkering},
      {"icloud_get_document", Kind::perusing}, {"imessage_get_attachment", Kind::peering},
  };
  // Exact names go first; otherwise imessage_get_attachment would fall to the prefix test and
  // become sifting. The tool stays empty, so two note tools give equal works.
  for (const Row& row : kExact) {
    if (row.name == tool) return {row.kind, {}};
  }
  if (tool.starts_with("imessage_")) return {Kind::sifting, {}};
  return {Kind::rummaging, {}};
}

std::vector<Scene> BrambleWork::scenes() const {
  switch (kind) {
    case Kind::rousing:
    case Kind::pondering: return {Scene::thinking, Scene::pipe, Scene::fireside};
    case Kind::rummaging: return {Scene::indexing};
    case Kind::perusing: return {Scene::perusing};
    case Kind::sifting: return {Scene::sifting};
    case Kind::peering: return {Scene::peering};
    case Kind::venturing: return {Scene::venturing};
    case Kind::noting: return {Scene::noting};
    case Kind::recalling: return {Scene::recalling};
    case Kind::tinkering: return {Scene::tinkering};
    // Recurses just once, because forTool() never returns considering.
    case Kind::considering: return forTool(tool).scenes();
  }
  return {Scene::thinking};
}

int64_t workingLineSeed(int64_t any) {
  // Negating the minimum would overflow. Other values fold normally: -1000 gives 1000 % 977 = 23.
  if (any == std::numeric_limits<int64_t>::min()) return 0;
  return (any < 0 ? -any : any) % 977;
}

ShimmerStops shimmerStops(double t) {
  double phase = std::fmod(t, kShimmerCycle);
  if (phase < 0) phase += kShimmerCycle;
  // The peak sweeps from -0.22 to 1.22 in 1.5 seconds, then rests beyond the right edge for the
  // remaining 0.6. At phase 0.75 it is 0.5, with stops at 0.28, 0.5 and 0.72.
  const double c = std::min(1.0, phase / 1.5) * 1.44 - 0.22;
  auto clamp = [](double x) { return std::clamp(x, 0.0, 1.0); };
  return {clamp(c - 0.22), clamp(c), clamp(c + 0.22)};
}

}  // namespace halyard

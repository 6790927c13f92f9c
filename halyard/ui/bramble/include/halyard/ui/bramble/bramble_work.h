#pragma once
// What the persona is doing while an answer is prepared and none of it is written yet, the
// scenes that act it out, and the phrases of the working line in his voice.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/transcript/chat_message.h"
#include "halyard/ui/bramble/bramble_scene.h"

namespace halyard {

struct BrambleWork {
  enum class Kind {
    rousing, pondering, rummaging, perusing, sifting, peering, venturing, noting, recalling, tinkering,
    considering,
  };

  Kind kind = Kind::rousing;
  std::string tool;  // considering only: the newest tool, whose result is being weighed

  // The work of a streaming assistant message with no text yet; nothing for any other.
  static std::optional<BrambleWork> current(const ChatMessage& message);
  // Exact, case-sensitive tool names; unknown tools are rummaging.
  static BrambleWork forTool(std::string_view tool);
  static BrambleWork considering(std::string tool) { return {Kind::considering, std::move(tool)}; }

  // Never empty; considering shows the scenes of its tool's work.
  std::vector<bramble::Scene> scenes() const;

  bool operator==(const BrambleWork&) const = default;
};

namespace BrambleVerbs {

inline constexpr double interval = 3.0;

std::span<const std::string_view> phrases(const BrambleWork& work);
// The phrase shown at `t` (seconds since the reference date): (seed + ⌊t / 3⌋) mod n.
std::string_view phrase(const BrambleWork& work, int64_t seed, double t);

}  // namespace BrambleVerbs

// A working line's seed: the absolute value modulo 977; the most negative integer gives 0.
int64_t workingLineSeed(int64_t any);

// The highlight band of shimmering text at `t`, as gradient stop locations across the text's
// width (each clamped to 0…1): transparent, peak (85 % of the primary colour), transparent.
struct ShimmerStops {
  double leading;
  double peak;
  double trailing;
};
ShimmerStops shimmerStops(double t);
inline constexpr double kShimmerCycle = 2.1;

}  // namespace halyard

#pragma once
// How long an indexer's backlog (files waiting for quarry, attachments waiting for courier)
// will take to drain, in words: the drain rate over the last ten minutes of samples, once at
// least 45 s of shrinking history exist. A backlog that grows starts the history again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halyard/library/index_status/index_status.h"

namespace halyard {

struct BacklogETA {
  struct Sample {
    IndexDate at;
    int64_t remaining = 0;
    bool operator==(const Sample&) const = default;
  };

  static constexpr std::chrono::seconds kWindow{600};       // samples older than this go
  static constexpr std::chrono::seconds kMinimumHistory{45}; // no estimate from less

  std::vector<Sample> samples;  // oldest first

  // Takes the backlog seen at `now` (absent or below 1: nothing waits, and the history goes)
  // and gives the estimate's wording, or nothing while there is no estimate.
  std::optional<std::string> record(std::optional<int64_t> remaining, IndexDate now);

  // "a few minutes left", "about 25 min left", "about an hour left", "about 3 hours left" or
  // "more than a day left", for an estimate of that many seconds.
  static std::string phrase(double seconds);
};

}  // namespace halyard

/*
 * Estimates how long a shrinking backlog will take to empty. record keeps recent readings, takes
 * the average drain rate between the oldest kept one and the newest, and hands the remaining
 * seconds to phrase for wording. Readings must arrive in time order, since the front one is taken
 * as the oldest.
 */
#include "halyard/library/index_status/backlog_eta.h"

#include <algorithm>
#include <cmath>

namespace halyard {

std::optional<std::string> BacklogETA::record(std::optional<int64_t> remaining, IndexDate now) {
  if (!remaining || *remaining < 1) {
    samples.clear();
    return std::nullopt;
  }
  // A larger count means new work arrived, so the old rate no longer applies. An equal count is
  // kept and lowers the average.
  if (!samples.empty() && samples.back().remaining < *remaining) samples.clear();
  samples.push_back({now, *remaining});
  std::erase_if(samples, [&](const Sample& s) { return now - s.at > kWindow; });
  const Sample& oldest = samples.front();
  const double elapsed = std::chrono::duration<double>(now - oldest.at).count();
  const int64_t drop = oldest.remaining - *remaining;
  if (elapsed < static_cast<double>(kMinimumHistory.count()) || drop <= 0) return std::nullopt;
  return phrase(static_cast<double>(*remaining) / (static_cast<double>(drop) / elapsed));
}

std::string BacklogETA::phrase(double seconds) {
  if (seconds < 150) return "a few minutes left";
  if (seconds < 3300) {
    const auto minutes = std::max<long long>(5, 5 * std::llround(seconds / 300));
    return "about " + std::to_string(minutes) + " min left";
  }
  if (seconds < 5400) return "about an hour left";
  if (seconds < 129600) return "about " + std::to_string(std::llround(seconds / 3600)) + " hours left";
  return "more than a day left";
}

}  // namespace halyard

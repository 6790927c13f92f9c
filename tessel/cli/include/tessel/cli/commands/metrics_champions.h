#pragma once
// `metrics champions`: the champion of every model group and metric as a markdown page meant
// to be committed, or as JSON lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/metrics/query.h"

namespace tessel::commands::metrics_cmd {

// The page over rows in the store's order: the title and preamble, the table (a backend column
// after each metric unless the report is for one backend) and the footer with the time it was
// generated (an RFC 3339 text) and which backends hold the champions shown.
std::string champions_markdown(const std::vector<metrics::ChampionRow>& rows,
                               const std::optional<std::string>& backend, std::string_view generated_at);

// One compact JSON object per row, each ending in a line feed.
std::string champions_jsonl(const std::vector<metrics::ChampionRow>& rows);

}  // namespace tessel::commands::metrics_cmd

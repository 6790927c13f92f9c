#pragma once
// The model maker's sampling defaults from generation_config.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tessel/core/error.h"

namespace tessel::server {

struct GenerationConfig {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::optional<float> repetition_penalty;
  std::optional<uint32_t> max_new_tokens;
};

// None when `snapshot` has no generation_config.json; an error when it exists but cannot be
// read or is not valid.
Result<std::optional<GenerationConfig>> read_generation_config(const std::filesystem::path& snapshot);

// The fields of generation_config.json text; `path` only names the file in error texts.
Result<GenerationConfig> parse_generation_config(std::string_view text, const std::filesystem::path& path);

}  // namespace tessel::server

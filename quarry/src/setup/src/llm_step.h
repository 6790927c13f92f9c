#pragma once
// Step 2 of `quarry setup`: the language-model server, probed live, and the models to use.

#include <cstdint>
#include <optional>

#include "quarry/config/config.h"
#include "quarry/setup/dialogue.h"

namespace quarry::setup {

// Changes [llm] base_url, api_key, model and vision_model, and may set
// [privacy] allow_remote_endpoints. Asks again until the server answers or the user moves on;
// once standard input has ended it moves on.
Result<void> step_llm(Dialogue& dialogue, Config& config, std::optional<uint64_t> memory_bytes);

}  // namespace quarry::setup

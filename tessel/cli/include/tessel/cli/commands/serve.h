#pragma once
// `tessel serve`: turns the assembled serve settings into a running OpenAI-compatible server.
// On the main thread, while it is the only one: the serve-time kernel switches, the cache
// settings, the device memory limits, the model registry, the generator factory and the start
// record; then the server stage until SIGINT or SIGTERM. The caller holds the GPU claim until
// this returns and releases it before it reports any error.

#include <functional>
#include <memory>

#include "common/http/socket_address.h"
#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/commands/serve_config.h"
#include "tessel/metrics/events.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/engine/arch_generator.h"

namespace tessel::commands {

// The config.json architectures a server can be started on with --model.
bool is_supported_architecture(std::string_view architecture);

// The load-time smoke probe that --require-smoke-probe runs before every model load, for models
// built with `load` (the same device and prompt-cache slots).
server::LoadProbe serve_smoke_probe(const server::engine::ModelLoadConfig& load);

// Errors end the command with status 1: "projects.toml: {}", "registry file: {}",
// "load_config: {}", the stage's message. A model whose architecture no model family serves ends
// it with status 1 and "error: architecture '{}' not yet supported in v0.0.1".
CommandResult<void> run_serve(const ServeSettings& settings,
                              std::shared_ptr<metrics::EventRecorder> recorder);

}  // namespace tessel::commands

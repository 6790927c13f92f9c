#pragma once
// The serve command's configuration, assembled before the server starts: a named profile
// merged under the command line (command line, then profile, then default), every check of
// the numeric and cache options, and the cache type and device resolved for a model folder
// or a registry. Every refusal happens here, before the GPU claim and before the server
// prints or records anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/cli/commands/preset_select.h"
#include "tessel/cli/commands/profile.h"
#include "tessel/cli/records.h"
#include "tessel/server/keep_alive/keep_alive.h"

namespace tessel::commands {

struct ServeSettings {
  // The settings a profile may supply, merged.
  std::optional<std::string> profile;  // the profile's name, when one was merged
  std::optional<std::filesystem::path> model;
  std::optional<std::filesystem::path> registry;
  uint16_t port = 8080;
  std::string host = "127.0.0.1";
  std::string device_text = "gpu";
  std::string kv_quant_text = "auto";
  std::optional<uint32_t> max_ctx;
  std::optional<std::string> idle_timeout_secs;
  uint64_t prompt_cache_slots = 4;
  std::optional<uint32_t> max_tokens_cap;
  uint64_t max_timeout_secs = 600;
  std::optional<std::filesystem::path> draft_model;
  uint64_t max_loaded_models = 1;
  uint64_t max_queue_depth = 64;
  std::optional<float> default_temperature;

  // Resolved.
  Device device = Device::Gpu;
  // The cache type of the run; nothing in registry mode with "auto" (each model then takes its
  // architecture's default when it loads).
  std::optional<KvQuant> kv_quant;
  server::KeepAlivePolicy keep_alive = server::KeepAlivePolicy::idle(server::kDefaultIdleSeconds);

  // Every option as parsed; the ones above are to be read from the merged fields.
  cli::Serve options;
};

struct ServeConfigSources {
  std::function<CommandResult<ProfilesFile>()> load_profiles = [] { return ProfilesFile::load(); };
  AutoPresetInputs auto_preset;  // the weights' bytes are read from the model folder when absent
};

CommandResult<ServeSettings> assemble_serve_config(const cli::Serve& serve,
                                                   const ServeConfigSources& sources = {});

}  // namespace tessel::commands

#pragma once
// profiles.toml in tessel's home: named sets of serve options ([profile.NAME] tables), so a
// configured server starts with `serve --profile NAME`. Read only; a missing file has no
// profiles. Unknown keys and tables are ignored; a value of the wrong type or range makes
// the whole file an error.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/cli/commands/command_error.h"

namespace tessel::commands {

struct ServeProfile {
  std::optional<std::filesystem::path> model;
  std::optional<std::filesystem::path> registry;
  std::optional<uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> device;
  std::optional<std::string> kv_quant;
  std::optional<uint32_t> max_ctx;
  std::optional<uint64_t> idle_timeout_secs;
  std::optional<uint64_t> prompt_cache_slots;
  std::optional<std::filesystem::path> draft_model;
  std::optional<uint32_t> max_tokens_cap;
  std::optional<uint64_t> max_timeout_secs;
  std::optional<uint64_t> max_loaded_models;
  std::optional<uint64_t> max_queue_depth;
  std::optional<float> default_temperature;
};

struct ProfilesFile {
  std::filesystem::path path;
  std::map<std::string, ServeProfile> profiles;  // by name, byte-wise

  // Reads paths::profiles_path().
  static CommandResult<ProfilesFile> load();
  static CommandResult<ProfilesFile> load_from(const std::filesystem::path& path);
  // Parses profiles.toml text; `path` names the file in lookup errors.
  static CommandResult<ProfilesFile> parse(std::string_view text, const std::filesystem::path& path);

  // Exact, case-sensitive; the error lists every known name.
  CommandResult<const ServeProfile*> get(std::string_view name) const;
};

}  // namespace tessel::commands

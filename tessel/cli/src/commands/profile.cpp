/*
 * Reads named server profiles from a TOML file and looks them up by name. Loading goes from file
 * to bytes to a UTF-8 check to parsing, which fills one ServeProfile for each table under
 * `profile`. The path travels with the result so that a failed lookup can name the file.
 */
#include "tessel/cli/commands/profile.h"

#include <sys/stat.h>

#include "common/read_file.h"
#include "common/utf8.h"
#include "tessel/core/paths.h"
#include "tessel/core/toml_fields.h"

namespace tessel::commands {
namespace {

constexpr const char* kParsing = "parsing profiles.toml";

// A key that is absent leaves its field as it was, so the caller can tell "not set" from a given
// value. The first field of the wrong type ends the reading with its error. Keys not listed here
// are not looked at.
common::Result<void, std::string> read_profile(const toml_fields::FieldReader& reader,
                                               const toml::table& table, ServeProfile& p) {
  // The reader call is picked at compile time from the type the field wraps: text, path,
  // floating-point number, and otherwise an unsigned integer. A new field of another kind needs
  // its own branch before the last one.
  auto field = [&](const char* key, auto& out) -> common::Result<void, std::string> {
    const toml::node* node = table.get(key);
    if (node == nullptr) return {};
    using T = typename std::decay_t<decltype(out)>::value_type;
    if constexpr (std::is_same_v<T, std::string>) {
      return reader.text(*node, out);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return reader.path(*node, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      return reader.number(*node, out);
    } else {
      return reader.unsigned_integer(*node, out);
    }
  };
  TRY_VOID(field("model", p.model));
  TRY_VOID(field("registry", p.registry));
  TRY_VOID(field("port", p.port));
  TRY_VOID(field("host", p.host));
  TRY_VOID(field("device", p.device));
  TRY_VOID(field("kv_quant", p.kv_quant));
  TRY_VOID(field("max_ctx", p.max_ctx));
  TRY_VOID(field("idle_timeout_secs", p.idle_timeout_secs));
  TRY_VOID(field("prompt_cache_slots", p.prompt_cache_slots));
  TRY_VOID(field("draft_model", p.draft_model));
  TRY_VOID(field("max_tokens_cap", p.max_tokens_cap));
  TRY_VOID(field("max_timeout_secs", p.max_timeout_secs));
  TRY_VOID(field("max_loaded_models", p.max_loaded_models));
  TRY_VOID(field("max_queue_depth", p.max_queue_depth));
  TRY_VOID(field("default_temperature", p.default_temperature));
  return {};
}

}  // namespace

CommandResult<ProfilesFile> ProfilesFile::load() { return load_from(paths::profiles_path()); }

// A file that exists but cannot be read, or is not UTF-8, is an error, unlike one that stat cannot
// find.
CommandResult<ProfilesFile> ProfilesFile::load_from(const std::filesystem::path& path) {
  struct stat st {};
  // No file (or none that can be looked at): no profiles.
  if (::stat(path.c_str(), &st) != 0) return ProfilesFile{path, {}};
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok())
    return common::fail(CommandError::caused("reading " + path.string(), bytes.error().message()));
  if (!common::is_valid_utf8(bytes.value()))
    return common::fail(
        CommandError::caused("reading " + path.string(), "stream did not contain valid UTF-8"));
  return parse(bytes.value(), path);
}

// `path` is only stored; the text is what gets parsed. A text without a `profile` section gives an
// empty set, not an error.
CommandResult<ProfilesFile> ProfilesFile::parse(std::string_view text, const std::filesystem::path& path) {
  ProfilesFile file{path, {}};
  auto parsed = toml_fields::parse(text, "profiles.toml");
  if (!parsed.ok()) return common::fail(CommandError::caused(kParsing, parsed.error()));
  const toml::node* section = parsed->get("profile");
  if (section == nullptr) return file;

  const toml_fields::FieldReader reader(text);
  const toml::table* profiles = section->as_table();
  if (profiles == nullptr)
    return common::fail(CommandError::caused(kParsing, reader.type_error(*section, "a map")));
  // [profile.fast] with port = 8080 becomes the entry "fast" with that port. One malformed profile
  // fails the whole load, even when the caller wants another.
  for (const auto& [name, node] : *profiles) {
    const toml::table* table = node.as_table();
    if (table == nullptr)
      return common::fail(CommandError::caused(kParsing, reader.type_error(node, "struct ServeProfile")));
    ServeProfile profile;
    if (auto read = read_profile(reader, *table, profile); !read.ok())
      return common::fail(CommandError::caused(kParsing, read.error()));
    file.profiles.emplace(std::string(name.str()), std::move(profile));
  }
  return file;
}

// The pointer refers into this object's map, so the ProfilesFile must outlive its use.
CommandResult<const ServeProfile*> ProfilesFile::get(std::string_view name) const {
  if (auto it = profiles.find(std::string(name)); it != profiles.end()) return &it->second;
  // Lists the names for the message, as in [fast, small]; without profiles the brackets are empty.
  std::string known;
  for (const auto& [n, profile] : profiles) known += (known.empty() ? "" : ", ") + n;
  return common::fail(CommandError("profile '" + std::string(name) + "' not found in " + path.string() +
                                   "; known profiles: [" + known + "]"));
}

}  // namespace tessel::commands

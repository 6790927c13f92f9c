/*
 * Loads the per-project and global cache limits from projects.toml. load goes through load_from,
 * which reads the file and checks its encoding, to parse, which walks the TOML tree and copies the
 * known fields. Failures carry a kind: Read for trouble getting usable text, Parse for its
 * content. The first bad field ends the load, so a caller gets a whole config or an error, not a
 * partial one.
 */
#include "tessel/core/projects_config.h"

#include "common/read_file.h"
#include "common/utf8.h"
#include "tessel/core/paths.h"
#include "tessel/core/toml_fields.h"

namespace tessel {
namespace {

using LoadResult = common::Result<ProjectsConfig, ProjectsConfigError>;

ProjectsConfigError parse_error(std::string message) {
  return ProjectsConfigError{ProjectsConfigError::Kind::Parse, {}, std::move(message)};
}

// The reader's report as this file's parse error.
common::Result<void, ProjectsConfigError> as_parse_error(common::Result<void, std::string> read) {
  if (!read.ok()) return common::fail(parse_error(std::move(read).error()));
  return {};
}

}  // namespace

std::string ProjectsConfigError::display() const {
  return (kind == Kind::Read ? "projects.toml read error: " : "projects.toml parse error: ") + message;
}

// The pointer refers to the entry inside this config, so it must not outlive the config; an
// unknown name gives null.
const ProjectConfig* ProjectsConfig::find_project(std::string_view name) const {
  auto it = project.find(std::string(name));
  return it == project.end() ? nullptr : &it->second;
}

LoadResult ProjectsConfig::load() { return load_from(paths::projects_toml_path()); }

LoadResult ProjectsConfig::load_from(const std::filesystem::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) {
    // A missing file is the normal case of nothing configured and gives the defaults; other read
    // failures are reported.
    if (bytes.error() == std::errc::no_such_file_or_directory) return ProjectsConfig{};
    return common::fail(ProjectsConfigError{ProjectsConfigError::Kind::Read, bytes.error(), bytes.error().message()});
  }
  // Checked before parsing, so bad bytes are reported as a Read error and not as a TOML syntax
  // error.
  if (!common::is_valid_utf8(bytes.value())) {
    auto code = std::make_error_code(std::errc::illegal_byte_sequence);
    return common::fail(ProjectsConfigError{ProjectsConfigError::Kind::Read, code, "stream did not contain valid UTF-8"});
  }
  return parse(bytes.value());
}

LoadResult ProjectsConfig::parse(std::string_view text) {
  ProjectsConfig config;
  // Text of nothing but blanks equals an empty file and skips the parser.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return config;

  auto parsed = toml_fields::parse(text, "projects.toml");
  if (!parsed.ok()) return common::fail(parse_error(std::move(parsed).error()));
  const toml::table& root = parsed.value();

  // Built on the same text that was parsed, because the positions stored in the nodes are used to
  // point into it in error messages.
  const toml_fields::FieldReader map(text);
  // Fields are looked up by name, so a key not asked for is passed over without an error, and an
  // absent one leaves the default in place.
  if (const toml::node* global = root.get("global")) {
    const toml::table* table = global->as_table();
    if (!table) return common::fail(parse_error(map.type_error(*global, "struct GlobalConfig")));
    if (const toml::node* v = table->get("ssd_pool_gb"))
      TRY_VOID(as_parse_error(map.number(*v, config.global.ssd_pool_gb)));
    if (const toml::node* v = table->get("ram_prompt_cache_gb"))
      TRY_VOID(as_parse_error(map.number(*v, config.global.ram_prompt_cache_gb)));
  }
  if (const toml::node* projects = root.get("project")) {
    const toml::table* table = projects->as_table();
    if (!table) return common::fail(parse_error(map.type_error(*projects, "a map")));
    for (const auto& [name, node] : *table) {
      const toml::table* entry = node.as_table();
      if (!entry) return common::fail(parse_error(map.type_error(node, "struct ProjectConfig")));
      ProjectConfig project;
      // A project table without this key is still added, so find_project tells a listed project
      // without a cap from one that is not listed.
      if (const toml::node* v = entry->get("ssd_cap_gb"))
        TRY_VOID(as_parse_error(map.number(*v, project.ssd_cap_gb)));
      config.project.emplace(std::string(name.str()), project);
    }
  }
  return config;
}

}  // namespace tessel

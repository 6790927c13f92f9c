#include "tessel/core/projects_config.h"

#include <toml++/toml.h>

#include "common/float_format.h"
#include "common/read_file.h"
#include "common/toml_error.h"
#include "common/utf8.h"
#include "tessel/core/paths.h"

namespace tessel {
namespace {

using LoadResult = common::Result<ProjectsConfig, ProjectsConfigError>;

ProjectsConfigError parse_error(std::string message) {
  return ProjectsConfigError{ProjectsConfigError::Kind::Parse, {}, std::move(message)};
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string \"" + std::string(*node.value<std::string_view>()) + "\"";
    case toml::node_type::integer: return "integer `" + std::to_string(*node.value<int64_t>()) + "`";
    case toml::node_type::floating_point: {
      std::string digits = common::format_f64_plain(*node.value<double>());
      if (digits.find_first_of(".infNa") == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case toml::node_type::boolean: return *node.value<bool>() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

class Mapper {
 public:
  explicit Mapper(std::string_view source) : source_(source) {}

  ProjectsConfigError type_error(const toml::node& node, std::string_view expected) const {
    const auto& region = node.source();
    size_t width = region.begin.line == region.end.line && region.end.column > region.begin.column
                       ? region.end.column - region.begin.column
                       : 1;
    std::string message = "invalid type: " + describe(node) + ", expected " + std::string(expected);
    return parse_error(common::format_toml_error(source_, region.begin.line, region.begin.column, width, message));
  }

  common::Result<void, ProjectsConfigError> number(const toml::node& node, std::optional<double>& out) const {
    if (auto i = node.value_exact<int64_t>()) {
      out = static_cast<double>(*i);
    } else if (auto f = node.value_exact<double>()) {
      out = *f;
    } else {
      return common::fail(type_error(node, "f64"));
    }
    return {};
  }

 private:
  std::string_view source_;
};

}  // namespace

std::string ProjectsConfigError::display() const {
  return (kind == Kind::Read ? "projects.toml read error: " : "projects.toml parse error: ") + message;
}

const ProjectConfig* ProjectsConfig::find_project(std::string_view name) const {
  auto it = project.find(std::string(name));
  return it == project.end() ? nullptr : &it->second;
}

LoadResult ProjectsConfig::load() { return load_from(paths::projects_toml_path()); }

LoadResult ProjectsConfig::load_from(const std::filesystem::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return ProjectsConfig{};
    return common::fail(ProjectsConfigError{ProjectsConfigError::Kind::Read, bytes.error(), bytes.error().message()});
  }
  if (!common::is_valid_utf8(bytes.value())) {
    auto code = std::make_error_code(std::errc::illegal_byte_sequence);
    return common::fail(ProjectsConfigError{ProjectsConfigError::Kind::Read, code, "stream did not contain valid UTF-8"});
  }
  return parse(bytes.value());
}

LoadResult ProjectsConfig::parse(std::string_view text) {
  ProjectsConfig config;
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return config;

  toml::table root;
  try {
    root = toml::parse(text, std::string_view("projects.toml"));
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return common::fail(parse_error(common::format_toml_error(text, begin.line, begin.column, 1, e.description())));
  }

  Mapper map(text);
  if (const toml::node* global = root.get("global")) {
    const toml::table* table = global->as_table();
    if (!table) return common::fail(map.type_error(*global, "struct GlobalConfig"));
    if (const toml::node* v = table->get("ssd_pool_gb")) TRY_VOID(map.number(*v, config.global.ssd_pool_gb));
    if (const toml::node* v = table->get("ram_prompt_cache_gb"))
      TRY_VOID(map.number(*v, config.global.ram_prompt_cache_gb));
  }
  if (const toml::node* projects = root.get("project")) {
    const toml::table* table = projects->as_table();
    if (!table) return common::fail(map.type_error(*projects, "a map"));
    for (const auto& [name, node] : *table) {
      const toml::table* entry = node.as_table();
      if (!entry) return common::fail(map.type_error(node, "struct ProjectConfig"));
      ProjectConfig project;
      if (const toml::node* v = entry->get("ssd_cap_gb")) TRY_VOID(map.number(*v, project.ssd_cap_gb));
      config.project.emplace(std::string(name.str()), project);
    }
  }
  return config;
}

}  // namespace tessel

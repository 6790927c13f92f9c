#pragma once
// projects.toml in tessel's home: optional, hand-written default cache budgets for the
// machine ([global]) and per project ([project.NAME]). A missing or blank file gives the
// defaults; a damaged one is an error (the serve command does not start on it).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace tessel {

struct GlobalConfig {
  std::optional<double> ssd_pool_gb;          // SSD tier ceiling over all namespaces, GiB
  std::optional<double> ram_prompt_cache_gb;  // in-memory prompt cache budget, GiB
};

struct ProjectConfig {
  std::optional<double> ssd_cap_gb;  // SSD budget of this project's namespace, GiB
};

struct ProjectsConfigError {
  enum class Kind : uint8_t { Read, Parse };
  Kind kind = Kind::Read;
  std::error_code io;   // Read only
  std::string message;  // Read: the I/O error's text; Parse: the TOML reader's report

  // "projects.toml read error: ..." or "projects.toml parse error: ..."
  std::string display() const;
};

struct ProjectsConfig {
  GlobalConfig global;
  std::map<std::string, ProjectConfig> project;  // exact, case-sensitive names

  // Reads paths::projects_toml_path().
  static common::Result<ProjectsConfig, ProjectsConfigError> load();
  static common::Result<ProjectsConfig, ProjectsConfigError> load_from(const std::filesystem::path& path);
  // Values of the wrong type are parse errors; unknown keys are ignored; numbers are not
  // range-checked (the serve command judges them).
  static common::Result<ProjectsConfig, ProjectsConfigError> parse(std::string_view text);

  const ProjectConfig* find_project(std::string_view name) const;
};

}  // namespace tessel

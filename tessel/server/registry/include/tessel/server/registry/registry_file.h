#pragma once
// The registry file of --registry: {"models":[{"id":"name","path":"/abs/path"}, ...]}. "id" may
// be absent or null (the id then comes from the path); other keys are ignored. Read strictly: a
// repeated key, a missing "models" or "path", a value of the wrong type or text after the
// document is an error. The positional form is read too: [[[id, path], ...]].

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/server/registry/registry.h"

namespace tessel::server {

struct RegistryConfigEntry {
  std::optional<std::string> id;
  std::string path;  // relative paths are relative to the server's working folder
};

struct RegistryConfig {
  std::vector<RegistryConfigEntry> models;

  // Errors: "cannot read registry file {path}: {cause}", "malformed registry JSON {path}: {cause}".
  static common::Result<RegistryConfig, std::string> from_file(const std::filesystem::path& path);

  // One (id, folder) pair per entry, in file order: the entry's id, else the path's.
  std::vector<ModelIdPath> id_paths() const;
};

}  // namespace tessel::server

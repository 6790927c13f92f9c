/*
 * Reads the registry file into a RegistryConfig and turns that into the id and folder pairs a
 * ModelRegistry is built from. The two json_record descriptions drive the strict reader, and
 * from_file puts the path in front of either kind of failure.
 */
#include "tessel/server/registry/registry_file.h"

#include "common/json_record.h"
#include "common/read_file.h"

namespace common::json {

using tessel::server::RegistryConfig;
using tessel::server::RegistryConfigEntry;

template <>
const Record<RegistryConfigEntry>& json_record<RegistryConfigEntry>() {
  using E = RegistryConfigEntry;
  // The order of the fields is the order of the positional form, so id must stay before path. In
  // an array the id slot must be present, though it may be null: [null, "/m/b"] is read,
  // ["/only-a-path"] is refused.
  static const auto record = Record<E>("RegistryConfigEntry")
                                 .positional()
                                 .optional("id", &E::id)
                                 .required_in_array()
                                 .required("path", &E::path);
  return record;
}

template <>
const Record<RegistryConfig>& json_record<RegistryConfig>() {
  static const auto record = Record<RegistryConfig>("RegistryConfig").positional().required("models", &RegistryConfig::models);
  return record;
}

}  // namespace common::json

namespace tessel::server {

common::Result<RegistryConfig, std::string> RegistryConfig::from_file(const std::filesystem::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail("cannot read registry file " + path.string() + ": " + bytes.error().message());
  auto config = common::json::read_json<RegistryConfig>(*bytes);
  if (!config.ok()) return common::fail("malformed registry JSON " + path.string() + ": " + config.error().text_with_path());
  return std::move(config).value();
}

std::vector<ModelIdPath> RegistryConfig::id_paths() const {
  std::vector<ModelIdPath> pairs;
  pairs.reserve(models.size());
  for (const auto& entry : models) {
    std::filesystem::path folder(entry.path);
    // Only an absent or null id falls back to the path; an empty string counts as given.
    pairs.emplace_back(entry.id ? *entry.id : model_id_for_path(folder), folder);
  }
  return pairs;
}

}  // namespace tessel::server

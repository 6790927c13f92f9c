/*
 * Converts a ModelManifest to one line of JSON and back. encode leaves out optionals that are not
 * set, and decode reads a missing key as not set, so the two agree. decode is all or nothing: a
 * missing required key or a wrong type, even in a single file entry, discards the whole manifest,
 * while unknown keys are ignored.
 */
#include <nlohmann/json.hpp>

#include "halyard/helpers/models/models_folder.h"

namespace halyard {
namespace {

using Json = nlohmann::json;

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceEpoch = 978307200.0;

// The parser stores non-negative integers as unsigned, so the upper bound needs its own test:
// 9223372036854775807 passes and 9223372036854775808 fails. A float such as 12.0 fails too.
bool isInt64(const Json& value) {
  return value.is_number_integer() && (!value.is_number_unsigned() || value.get<uint64_t>() <= INT64_MAX);
}

// The returned pointer points into object and is valid only as long as object is. Null stands for
// both a missing key and a wrong type.
template <class Check>
const Json* required(const Json& object, const char* key, Check rightType) {
  auto found = object.find(key);
  if (found == object.end() || !rightType(*found)) return nullptr;
  return &*found;
}

bool isString(const Json& value) { return value.is_string(); }

// An optional key: absent and null are both absent; another type makes the whole value fail.
bool optionalString(const Json& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  // Leaves out untouched, so it has to come in empty for an absent key to read as absent.
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

std::optional<RemoteFile> decodeFile(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json* path = required(item, "path", isString);
  const Json* size = required(item, "size", isInt64);
  const Json* gitOID = required(item, "gitOID", isString);
  if (path == nullptr || size == nullptr || gitOID == nullptr) return std::nullopt;
  RemoteFile file{path->get<std::string>(), size->get<int64_t>(), gitOID->get<std::string>(), std::nullopt};
  if (!optionalString(item, "sha256", file.sha256)) return std::nullopt;
  return file;
}

}  // namespace

// Keeps fractions of a second, and gives a negative result for times before 2001.
double ModelManifest::referenceSeconds(Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() - kReferenceEpoch;
}

std::string ModelManifest::encode() const {
  // Starts as an explicit array because a default Json is null: a manifest without files must
  // write [], or decode would refuse it.
  Json files_ = Json::array();
  for (const auto& file : files) {
    Json item = {{"path", file.path}, {"size", file.size}, {"gitOID", file.gitOID}};
    if (file.sha256) item["sha256"] = *file.sha256;
    files_.push_back(std::move(item));
  }
  Json object = {{"id", id},         {"path", path},   {"source", source},
                 {"hfRepo", hfRepo}, {"files", files_}, {"verifiedAt", verifiedAt}};
  if (revision) object["revision"] = *revision;
  if (standsFor) object["standsFor"] = *standsFor;
  // Replacing every "/" is safe: outside strings JSON has none.
  const std::string compact = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(compact.size() + 16);
  for (const char c : compact) {
    // The path /data/m is written as \/data\/m, which a JSON parser reads back as the same path.
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<ModelManifest> ModelManifest::decode(std::string_view json) {
  const Json object = Json::parse(json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const Json* id = required(object, "id", isString);
  const Json* path = required(object, "path", isString);
  const Json* source = required(object, "source", isString);
  const Json* hfRepo = required(object, "hfRepo", isString);
  const Json* files = required(object, "files", [](const Json& v) { return v.is_array(); });
  const Json* verifiedAt = required(object, "verifiedAt", [](const Json& v) { return v.is_number(); });
  // No field is read until every required key has passed, so no null pointer is dereferenced
  // below.
  if (!id || !path || !source || !hfRepo || !files || !verifiedAt) return std::nullopt;
  ModelManifest manifest;
  manifest.id = id->get<std::string>();
  manifest.path = path->get<std::string>();
  manifest.source = source->get<std::string>();
  manifest.hfRepo = hfRepo->get<std::string>();
  manifest.verifiedAt = verifiedAt->get<double>();
  if (!optionalString(object, "revision", manifest.revision)) return std::nullopt;
  if (!optionalString(object, "standsFor", manifest.standsFor)) return std::nullopt;
  for (const auto& item : *files) {
    auto file = decodeFile(item);
    if (!file) return std::nullopt;
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

}  // namespace halyard

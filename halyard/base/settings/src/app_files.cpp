/*
 * Reads and writes settings.json and config.json, turning JSON into structs through small typed
 * readers that report a missing or mistyped key instead of throwing. Decoding is all or nothing
 * for the required keys, and a failed decode makes load() fall back to defaults. For config.json,
 * tokens take a separate path: encode() drops them, save() puts them in the secret store before
 * writing the file, and load() joins them to their services again. The default configuration
 * itself reads settings.json, for the preferred model.
 */
#include "halyard/base/settings/app_files.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_write.h"
#include "common/read_file.h"
#include "halyard/base/catalog/model_catalog.h"
#include "halyard/base/foundation/log.h"

namespace halyard {
namespace {

using Json = nlohmann::json;

// Valid JSON that is not an object, such as a list or a bare number, is refused like malformed
// text, so the key lookups that follow can rely on an object.
std::optional<Json> parseObject(std::string_view text) {
  Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

std::optional<bool> requiredBool(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::string> requiredString(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A whole number that fits 64 bits, written with or without a fraction of zero.
std::optional<int64_t> requiredInteger(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    // Larger values would turn negative in the cast below.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // 365.0 passes as 365 while 365.5 is refused. The bound lies just under 2^63 (about 9.223e18),
    // because casting a double outside the int64_t range is undefined behaviour.
    if (std::trunc(value) != value || std::fabs(value) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

// Absent or null: an empty optional; a text: the text; anything else: the decoding fails.
struct OptionalText {
  // Tells an absent value (ok, no value) from a wrong type (not ok), which a plain optional could
  // not.
  bool ok = true;
  std::optional<std::string> value;
};

OptionalText optionalString(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) return {false, std::nullopt};
  return {true, found->get<std::string>()};
}

struct OptionalService {
  bool ok = true;
  std::optional<AppConfig::Service> value;
};

OptionalService optionalService(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_object()) return {false, std::nullopt};
  auto url = requiredString(*found, "url");
  auto token = optionalString(*found, "token");
  // A service object without a text url fails as a whole, and with it the whole configuration; a
  // missing token is fine.
  if (!url || !token.ok) return {false, std::nullopt};
  return {true, AppConfig::Service{*url, token.value}};
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
  auto text = common::read_whole_file(file);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

bool writeConfigFile(const AppPaths& paths, const std::string& text) {
  if (!paths.ensureAppData()) {
    logError(LogCategory::general, "could not write app config: cannot create " + paths.appData().string());
    return false;
  }
  common::AtomicWriteOptions options;
  // Only the owner may read or write the file.
  options.mode = 0600;
  auto written = common::write_file_atomic(paths.configFile(), text, options);
  if (!written.ok()) {
    logError(LogCategory::general, "could not write app config: " + written.error().text(paths.configFile()));
    return false;
  }
  return true;
}

}  // namespace

std::optional<AppSettings> AppSettings::decode(std::string_view text) {
  const auto json = parseObject(text);
  if (!json) return std::nullopt;
  AppSettings settings;
  auto icloud = requiredBool(*json, "icloudEnabled");
  auto imessage = requiredBool(*json, "imessageEnabled");
  auto attachments = requiredBool(*json, "attachmentsEnabled");
  auto lookback = requiredInteger(*json, "attachmentLookbackDays");
  auto web = requiredBool(*json, "webSearchEnabled");
  auto preferred = optionalString(*json, "preferredModelID");
  if (!icloud || !imessage || !attachments || !lookback || !web || !preferred.ok) return std::nullopt;
  // Read after the check above because a bad value here must not cost the user the other settings:
  // -1, 2.5 or "4" just gives the default of 4, while 0 is kept.
  const auto disk = requiredInteger(*json, "promptCacheDiskGB");
  // The values are matched to the fields by position, so they must follow the declaration order in
  // AppSettings; the neighbouring bools would swap without a compile error.
  return AppSettings{*icloud, *imessage, *attachments, *lookback, *web, preferred.value,
                     disk && *disk >= 0 ? *disk : kDefaultPromptCacheDiskGB};
}

std::string AppSettings::encode() const {
  nlohmann::ordered_json json = {
      {"icloudEnabled", icloudEnabled},
      {"imessageEnabled", imessageEnabled},
      {"attachmentsEnabled", attachmentsEnabled},
      {"attachmentLookbackDays", attachmentLookbackDays},
      {"webSearchEnabled", webSearchEnabled},
  };
  if (preferredModelID) json["preferredModelID"] = *preferredModelID;
  // The default is left out, since decode() puts it back for a missing key; 0 differs from the
  // default and is written.
  if (promptCacheDiskGB != kDefaultPromptCacheDiskGB) json["promptCacheDiskGB"] = promptCacheDiskGB;
  return common::json::dump(json);
}

AppSettings AppSettings::load(const AppPaths& paths) {
  const auto text = readFile(paths.settingsFile());
  if (!text) return {};
  return decode(*text).value_or(AppSettings{});
}

void AppSettings::save(const AppPaths& paths) const {
  if (!paths.ensureAppData()) {
    logError(LogCategory::general, "could not save settings: cannot create " + paths.appData().string());
    return;
  }
  auto written = common::write_file_atomic(paths.settingsFile(), encode());
  if (!written.ok()) logError(LogCategory::general, "could not save settings: " + written.error().text(paths.settingsFile()));
}

std::optional<AppConfig> AppConfig::decode(std::string_view text) {
  const auto json = parseObject(text);
  if (!json) return std::nullopt;
  auto inference = requiredString(*json, "inferenceURL");
  auto model = requiredString(*json, "model");
  auto icloud = optionalService(*json, "icloud");
  auto imessage = optionalService(*json, "imessage");
  auto root = optionalString(*json, "documentRoot");
  if (!inference || !model || !icloud.ok || !imessage.ok || !root.ok) return std::nullopt;
  return AppConfig{*inference, *model, icloud.value, imessage.value, root.value};
}

std::string AppConfig::encode() const {
  nlohmann::ordered_json json = {{"inferenceURL", inferenceURL}, {"model", model}};
  // The doubled braces make this an object with one key; a single pair would build the list
  // ["url", ...]. The token is left out on purpose.
  if (icloud) json["icloud"] = {{"url", icloud->url}};
  if (imessage) json["imessage"] = {{"url", imessage->url}};
  if (documentRoot) json["documentRoot"] = *documentRoot;
  return common::json::dump(json);
}

AppConfig AppConfig::defaults(const AppPaths& paths, const HardwareProbe& hardware) {
  // The model depends on the user's stored preference as well as on the hardware, so settings.json
  // is read afresh here.
  const auto support = ModelCatalog::recommendation(hardware, AppSettings::load(paths).preferredModelID);
  return AppConfig{std::string(kDefaultInferenceURL), support.entry ? support.entry->id : "", std::nullopt, std::nullopt,
                   std::nullopt};
}

SecretKey AppConfig::tokenKey(std::string_view serviceName, std::string_view url) {
  // The indexers print their tokens again at every launch: they live in this process only.
  return {"com.fernhill.homestead.mcp-token", std::string(serviceName) + " " + std::string(url), SecretLife::thisRun};
}

AppConfig AppConfig::load(const AppPaths& paths, SecretStore& secrets, const HardwareProbe& hardware) {
  const auto text = readFile(paths.configFile());
  std::optional<AppConfig> config = text ? decode(*text) : std::nullopt;
  if (!config) return defaults(paths, hardware);

  bool foundInFile = false;
  bool allMoved = true;
  // Pointers to the two optionals let the loop change the config in place and tell by address
  // which service it is handling.
  for (auto* service : {&config->icloud, &config->imessage}) {
    if (!*service) continue;
    const auto key = tokenKey(service == &config->icloud ? "icloud" : "imessage", (*service)->url);
    if ((*service)->token) {
      foundInFile = true;
      // The write stands before && so that it is still tried for the second service after the
      // first was refused; the other way round it would be skipped.
      allMoved = secrets.write(key, *(*service)->token) && allMoved;
    } else {
      (*service)->token = secrets.read(key);
    }
  }
  // The file is rewritten only when the store took every token found in it. If one of two was
  // refused, both stay in the file and the next load tries again. A failed rewrite is logged and
  // the loaded config is returned all the same.
  if (foundInFile && allMoved) writeConfigFile(paths, config->encode());
  return *config;
}

bool AppConfig::save(const AppPaths& paths, SecretStore& secrets) const {
  for (const auto& [name, service] : services()) {
    const auto key = tokenKey(name, service.url);
    if (!service.token) {
      // Without this, the next load() would read the earlier token back and attach it to a service
      // that has none.
      secrets.remove(key);
    } else if (!secrets.write(key, *service.token)) {
      logError(LogCategory::general, "could not store the bearer token of " + name + "; it is not kept");
    }
  }
  // Only the outcome of the file write is returned; a refused token does not turn it into false.
  return writeConfigFile(paths, encode());
}

std::optional<std::filesystem::path> AppConfig::fileURL(std::string_view path, const AppPaths& paths) const {
  if (path.starts_with('/')) return std::filesystem::path(path);
  if (!documentRoot || documentRoot->empty()) return std::nullopt;
  // With the root "~/Docs", the path "a/b.txt" gives Docs/a/b.txt under the expanded home. Parts
  // such as ".." are not resolved.
  return paths.expandTilde(*documentRoot) / std::filesystem::path(path);
}

// The names double as the first part of the token key, so they must match those load() uses. The
// services are copies: changing one leaves the config as it was.
std::vector<std::pair<std::string, AppConfig::Service>> AppConfig::services() const {
  std::vector<std::pair<std::string, Service>> list;
  if (icloud) list.emplace_back("icloud", *icloud);
  if (imessage) list.emplace_back("imessage", *imessage);
  return list;
}

}  // namespace halyard

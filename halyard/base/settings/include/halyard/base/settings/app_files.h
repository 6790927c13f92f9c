#pragma once
// The app's two JSON files in its data folder, read wherever they are needed. Every load goes
// to the file, so a change written by one part is seen by the next load anywhere; a missing,
// unreadable or incomplete file reads as the defaults, and loading never fails.
//
// settings.json holds the user's switches (AppSettings); config.json the wiring to the helper
// services (AppConfig), written by the helper manager. Both are one compact JSON object whose
// keys are the field names; an optional field without a value is left out; unknown keys are
// ignored when reading. config.json never holds a bearer token: each service's token lives in
// the SecretStore and load() fills it in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/secrets/secret_store.h"

namespace halyard {

struct AppSettings {
  bool icloudEnabled = true;            // document indexing (quarry) runs and is searched
  bool imessageEnabled = true;          // message indexing (courier) runs and is searched
  bool attachmentsEnabled = false;      // courier reads photos and files shared in Messages
  int64_t attachmentLookbackDays = 365;
  bool webSearchEnabled = true;
  std::optional<std::string> preferredModelID;
  // Disk the model server may keep read prompts on, in GB (0: none), so the assistant's
  // instructions read at one launch need not be read again at the next.
  int64_t promptCacheDiskGB = kDefaultPromptCacheDiskGB;

  static constexpr int64_t kDefaultPromptCacheDiskGB = 4;

  bool operator==(const AppSettings&) const = default;

  // The five non-optional keys are all required: a file missing any of them, or holding one of
  // the wrong type, gives the defaults for every field. A null preferredModelID is absent.
  // promptCacheDiskGB is optional: absent, negative or not a whole number, it is the default.
  static AppSettings load(const AppPaths& paths);
  // Creates the data folder when missing and replaces settings.json atomically. Failures are
  // logged, not reported; the file then keeps its previous content.
  void save(const AppPaths& paths) const;

  static std::optional<AppSettings> decode(std::string_view json);
  std::string encode() const;
};

struct AppConfig {
  struct Service {
    std::string url;                   // the indexer's MCP endpoint
    std::optional<std::string> token;  // bearer token; absent: no Authorization header

    bool operator==(const Service&) const = default;
  };

  std::string inferenceURL;  // base URL of the OpenAI-compatible inference server
  std::string model;         // model id sent with each chat request
  std::optional<Service> icloud;
  std::optional<Service> imessage;
  std::optional<std::string> documentRoot;  // may begin with "~"

  bool operator==(const AppConfig&) const = default;

  static constexpr std::string_view kDefaultInferenceURL = "http://127.0.0.1:7659/v1";

  // The configuration used when config.json cannot be read: the default inference URL and the
  // catalogue's recommendation for this machine (the empty string when it has none).
  static AppConfig defaults(const AppPaths& paths, const HardwareProbe& hardware);

  // config.json with each service's token from the secret store. A token still written in the
  // file (by an older version) is moved to the store and the file rewritten without it; when
  // the store refuses it, the file is left alone and the token used as found.
  static AppConfig load(const AppPaths& paths, SecretStore& secrets, const HardwareProbe& hardware);
  // Stores the tokens (a service without a token has its stored token deleted), then writes
  // config.json without them: created with mode 0600, replaced atomically, the data folder
  // made first. False (and logged "could not write app config: ...") when the file was not
  // written; a token the store refuses is left out and logged.
  bool save(const AppPaths& paths, SecretStore& secrets) const;

  // Decoding: inferenceURL and model are required, and url inside a service; a null optional
  // is absent. Any failure gives nothing. Tokens found in the text are kept.
  static std::optional<AppConfig> decode(std::string_view json);
  // The JSON form without tokens.
  std::string encode() const;

  // An absolute path as it is; any other path under the tilde-expanded document root; nothing
  // without a document root. Whether the file exists is not checked.
  std::optional<std::filesystem::path> fileURL(std::string_view path, const AppPaths& paths) const;
  // ("icloud", icloud) then ("imessage", imessage), each only when set.
  std::vector<std::pair<std::string, Service>> services() const;

  // Where a service's token is kept in the secret store.
  static SecretKey tokenKey(std::string_view serviceName, std::string_view url);
};

}  // namespace halyard

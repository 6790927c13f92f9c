#pragma once
// The app's one live copy of the user's settings. Every change is saved to settings.json and
// carried to where it takes effect: switching an indexer goes through the helper manager,
// excluded folders are written into quarry's config.toml (and quarry's watcher restarted),
// attachment reading into courier's, and "SettingsStore.changed" tells the rest of the app to
// re-read its settings after a web-search or indexer switch. Refusals meant for the user go to
// lastError(); the assistant's changes come through apply(). Lives on the main thread; the
// changed() signal fires whenever a published value changes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/secrets/secret_store.h"
#include "halyard/base/settings/agent_setting.h"
#include "halyard/base/settings/app_files.h"
#include "halyard/base/settings/helper_control.h"

namespace halyard {

class SettingsStore final : public QObject {
  Q_OBJECT

 public:
  // What the store works with; each must outlive the store.
  struct Services {
    const AppPaths& paths;
    SecretStore& secrets;
    const HardwareProbe& hardware;
    HelperControl& helpers;
    EventBus& bus;
    MainExecutor& main;
    // Whether this computer has the message engine (courier); without it, and with no
    // settings.json yet, message indexing starts off. Empty: it has.
    std::function<bool()> messageEngine = {};
  };

  static constexpr std::string_view kTooOldForAttachments =
      "The message engine currently running is too old for attachment indexing. Update it (brew upgrade courier) "
      "or remove its systemd user units so the app's bundled engine takes over.";
  static constexpr std::string_view kNoRootYet = "The document index hasn't reported its root folder yet.";

  // Loads settings.json and the exclusions of quarry's config.toml; with attachments on, writes
  // courier's attachment keys at once so that they follow the current inference server.
  explicit SettingsStore(Services services);

  const AppSettings& settings() const { return settings_; }
  const std::vector<std::string>& exclusions() const { return exclusions_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::filesystem::path& icloudConfig() const { return icloudConfig_; }
  const std::filesystem::path& imessageConfig() const { return imessageConfig_; }

  // Direct assignment by the settings views: only the published value changes; a caller that
  // changes settings this way saves them itself.
  void setSettings(AppSettings settings);
  void setExclusions(std::vector<std::string> exclusions);

  // The assistant's change of web_search, documents, messages or message_attachments ("on" is
  // on, any other value off): the reply for the model, or an AgentError::service refusal.
  AgentResult<std::string> apply(AgentSetting setting, std::string_view value);

  // Switch an indexer: save, then ask the helper manager (after this returns) and post
  // "SettingsStore.changed" once it has switched.
  void setDocumentsEnabled(bool enabled);
  void setMessagesEnabled(bool enabled);
  // Save and post "SettingsStore.changed" at once.
  void setWebSearchEnabled(bool enabled);
  // Turning on needs a courier that takes attachment settings; otherwise lastError() says so
  // and nothing changes. Courier's keys are rewritten; nothing is posted.
  void setAttachmentsEnabled(bool enabled);

  // courier's [privacy] index_attachment_contents always; with attachments on, [attachments]
  // lookback_days, and caption_endpoint and caption_model when courier accepts them.
  void writeAttachmentConfig();

  // The indexed folder from config.json, "~" expanded; nothing without one.
  std::optional<std::filesystem::path> documentRoot() const;
  // Excludes a folder inside the document root ("<relative path>/**", glob characters in the
  // path escaped); refusals go to lastError().
  void addExclusion(const std::filesystem::path& folder);
  // quarry's [source] exclude_globs from exclusions(), then quarry's watcher restarted.
  void writeExclusions();

  // Whether courier (the program in use) accepts the caption keys / attachment settings; false
  // when no courier program is known.
  bool engineAcceptsCaptionConfig();
  bool engineSupportsAttachments();

 Q_SIGNALS:
  void changed();

 private:
  void setIndexerEnabled(bool AppSettings::*field, std::string_view engine, bool enabled);
  void setLastError(std::optional<std::string> error);
  bool courierAccepts(std::string_view configText);

  Services services_;
  AppSettings settings_;
  std::vector<std::string> exclusions_;
  bool keepsInstructionsOut_ = false;  // quarry's globs held the app's instructions file
  std::optional<std::string> lastError_;
  std::filesystem::path icloudConfig_;
  std::filesystem::path imessageConfig_;
};

}  // namespace halyard

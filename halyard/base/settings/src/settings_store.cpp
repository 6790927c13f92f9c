/*
 * Keeps the app's settings in memory, saves them to the settings file and carries their effects
 * over to the engines' TOML files and helper processes. apply maps a setting and a value to the
 * matching setter and words the reply, while the setters update settings_, save, emit changed()
 * and then reach the engine. Switching an indexer finishes later on the main executor; attachment
 * and exclusion changes write the engine's config at once. Refusals travel through lastError_.
 * setSettings and setExclusions touch memory only, so saving or writing is a separate step for
 * their caller.
 */
#include "halyard/base/settings/settings_store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "halyard/base/engine_config/engine_files.h"
#include "halyard/base/engine_config/engine_toml.h"

namespace halyard {
namespace {

// The probes are only handed to courier's config check for a yes or no; they are not written to
// its config file.
constexpr std::string_view kAttachmentsProbe = "[attachments]\nlookback_days = 1\n";
constexpr std::string_view kCaptionProbe = "[attachments]\ncaption_endpoint = \"http://x\"\n";

// quarry's matcher takes the character after a backslash literally, so a folder whose name
// holds glob characters is excluded exactly.
std::string escapeGlob(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (std::string_view("*?[]{}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// "." and ".." resolved and no trailing separator (the root folder keeps its "/").
std::filesystem::path standardized(const std::filesystem::path& path) {
  // The cleanup is purely textual, so symbolic links are not followed. "/a/b/" has no filename
  // after normalizing and becomes "/a/b", while "/" has no relative part and is left alone.
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

SettingsStore::SettingsStore(Services services)
    : services_(services),
      settings_(AppSettings::load(services.paths)),
      icloudConfig_(services.paths.engineConfig("quarry")),
      imessageConfig_(services.paths.engineConfig("courier")) {
  std::error_code missing;
  // Applies only before a settings file exists, so a saved choice wins over the engine check. The
  // result stays in memory until some setter saves the whole record. A failed lookup counts as no
  // file.
  if (!std::filesystem::exists(services.paths.settingsFile(), missing) && services_.messageEngine &&
      !services_.messageEngine())
    settings_.imessageEnabled = false;
  exclusions_ = EngineTOML::stringArray(icloudConfig_, "source", "exclude_globs");
  // The app keeps its own instructions file out of the index; that glob is no folder the user
  // excluded, so the list leaves it out and every write puts it back.
  const auto own = std::find(exclusions_.begin(), exclusions_.end(), kInstructionsFileName);
  if (own != exclusions_.end()) {
    exclusions_.erase(own);
    keepsInstructionsOut_ = true;
  }
  if (settings_.attachmentsEnabled) writeAttachmentConfig();
}

void SettingsStore::setSettings(AppSettings settings) {
  settings_ = std::move(settings);
  Q_EMIT changed();
}

void SettingsStore::setExclusions(std::vector<std::string> exclusions) {
  exclusions_ = std::move(exclusions);
  Q_EMIT changed();
}

void SettingsStore::setLastError(std::optional<std::string> error) {
  lastError_ = std::move(error);
  Q_EMIT changed();
}

AgentResult<std::string> SettingsStore::apply(AgentSetting setting, std::string_view value) {
  // Anything other than exactly "on" switches off, yet the reply repeats the caller's own word, so
  // callers should normalize the value first.
  const bool on = value == "on";
  const std::string as = std::string(value) + ".";
  switch (setting) {
    case AgentSetting::webSearch:
      if (settings_.webSearchEnabled == on) return "Web search was already " + as;
      setWebSearchEnabled(on);
      return "Web search is now " + as;
    case AgentSetting::documents:
      if (settings_.icloudEnabled == on) return "Document indexing was already " + as;
      setDocumentsEnabled(on);
      return "Document indexing is now " + as + (on ? " The first scan takes a while." : "");
    case AgentSetting::messages:
      if (settings_.imessageEnabled == on) return "Message indexing was already " + as;
      setMessagesEnabled(on);
      return "Message indexing is now " + as + (on ? " The first scan takes a while." : "");
    case AgentSetting::messageAttachments:
      if (settings_.attachmentsEnabled == on) return "Attachment indexing was already " + as;
      setLastError(std::nullopt);
      setAttachmentsEnabled(on);
      // setAttachmentsEnabled returns nothing, so a refusal shows only in lastError_; its success
      // path leaves that empty.
      if (lastError_) return common::fail(AgentError::service(*lastError_));
      return "Attachment indexing is now " + as +
             (on ? " Photos and files shared in Messages will be read from now on; catching up takes a while." : "");
    case AgentSetting::location:
    case AgentSetting::homeArea:
    case AgentSetting::locationPrecision:
      break;
  }
  return common::fail(AgentError::service(std::string(label(setting)) + " is a per-device setting"));
}

void SettingsStore::setIndexerEnabled(bool AppSettings::*field, std::string_view engine, bool enabled) {
  settings_.*field = enabled;
  settings_.save(services_.paths);
  Q_EMIT changed();
  HelperControl& helpers = services_.helpers;
  EventBus& bus = services_.bus;
  // The task captures the helpers and the bus rather than the store, so it may run after the store
  // is gone, but those two must still exist. The engine name is copied because a view could dangle
  // by then. settingsChanged is posted only once the helper reports that the switch is done.
  services_.main.post([&helpers, &bus, engine = std::string(engine), enabled] {
    helpers.setEngine(engine, enabled, [&bus] { bus.post(notifications::settingsChanged); });
  });
}

void SettingsStore::setDocumentsEnabled(bool enabled) { setIndexerEnabled(&AppSettings::icloudEnabled, "icloud", enabled); }

void SettingsStore::setMessagesEnabled(bool enabled) {
  setIndexerEnabled(&AppSettings::imessageEnabled, "imessage", enabled);
}

void SettingsStore::setWebSearchEnabled(bool enabled) {
  settings_.webSearchEnabled = enabled;
  settings_.save(services_.paths);
  Q_EMIT changed();
  // No engine has to be switched here, so the bus hears of the change immediately.
  services_.bus.post(notifications::settingsChanged);
}

void SettingsStore::setAttachmentsEnabled(bool enabled) {
  // The probe runs before anything changes, so a refusal leaves both the settings and courier's
  // config as they were. Switching off needs no support and skips it.
  if (enabled && !engineSupportsAttachments()) {
    setLastError(std::string(kTooOldForAttachments));
    return;
  }
  lastError_.reset();
  settings_.attachmentsEnabled = enabled;
  settings_.save(services_.paths);
  Q_EMIT changed();
  writeAttachmentConfig();
}

void SettingsStore::writeAttachmentConfig() {
  EngineTOML::set(imessageConfig_, "privacy",
                  {{"index_attachment_contents", settings_.attachmentsEnabled ? "true" : "false"}});
  // When off, only the privacy flag is written and the existing [attachments] keys stay.
  if (!settings_.attachmentsEnabled) return;
  EngineTOML::Pairs pairs = {{"lookback_days", std::to_string(settings_.attachmentLookbackDays)}};
  if (engineAcceptsCaptionConfig()) {
    const auto config = AppConfig::load(services_.paths, services_.secrets, services_.hardware);
    pairs.emplace_back("caption_endpoint", EngineTOML::basicString(config.inferenceURL));
    pairs.emplace_back("caption_model", EngineTOML::basicString(config.model));
  }
  EngineTOML::set(imessageConfig_, "attachments", pairs);
}

std::optional<std::filesystem::path> SettingsStore::documentRoot() const {
  // Reads the config afresh on each call, so a root chosen after the store was built is seen.
  const auto config = AppConfig::load(services_.paths, services_.secrets, services_.hardware);
  if (!config.documentRoot || config.documentRoot->empty()) return std::nullopt;
  return services_.paths.expandTilde(*config.documentRoot);
}

void SettingsStore::addExclusion(const std::filesystem::path& folder) {
  const auto root = documentRoot();
  if (!root) {
    setLastError(std::string(kNoRootYet));
    return;
  }
  const std::filesystem::path rootPath = standardized(*root);
  std::string prefix = rootPath.string();
  // The trailing slash makes the comparison stop at a folder boundary: with "/h/Documents/" as
  // prefix, "/h/Documents2/x" does not match, nor does "/h/Documents" itself. The size check
  // catches the root folder "/", where prefix and folder are equal.
  if (!prefix.ends_with('/')) prefix += '/';
  const std::string folderPath = standardized(folder).string();
  if (!folderPath.starts_with(prefix) || folderPath.size() == prefix.size()) {
    setLastError("Choose a folder inside " + rootPath.filename().string() + " — only indexed folders can be excluded.");
    return;
  }
  const std::string glob = escapeGlob(std::string_view(folderPath).substr(prefix.size())) + "/**";
  // A duplicate ends here, without a rewrite or a watcher restart.
  if (std::find(exclusions_.begin(), exclusions_.end(), glob) != exclusions_.end()) return;
  lastError_.reset();
  exclusions_.push_back(glob);
  Q_EMIT changed();
  writeExclusions();
}

void SettingsStore::writeExclusions() {
  std::vector<std::string> globs = exclusions_;
  if (keepsInstructionsOut_) globs.emplace_back(kInstructionsFileName);
  EngineTOML::set(icloudConfig_, "source", {{"exclude_globs", EngineTOML::arrayLiteral(globs)}});
  // Comes after the write so that the restarted watcher finds the new list.
  services_.helpers.restartWatcher("icloud");
}

bool SettingsStore::courierAccepts(std::string_view configText) {
  const auto program = services_.helpers.engineBinary("imessage");
  // Without an installed program nothing counts as accepted, which also makes
  // setAttachmentsEnabled(true) refuse.
  if (!program) return false;
  return services_.helpers.validateEngineConfig(configText, *program);
}

bool SettingsStore::engineAcceptsCaptionConfig() { return courierAccepts(kCaptionProbe); }
bool SettingsStore::engineSupportsAttachments() { return courierAccepts(kAttachmentsProbe); }

}  // namespace halyard

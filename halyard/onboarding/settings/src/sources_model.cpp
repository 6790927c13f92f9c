/*
 * Decides what the sources tab shows and carries out its edits. layout() derives the visible
 * blocks from the store and the messages access, while the edit functions change the store first
 * and then have it write its configuration.
 */
#include "halyard/onboarding/settings/sources_model.h"

#include <algorithm>

namespace halyard::sources {

std::optional<size_t> lookbackIndex(int64_t days) {
  for (size_t i = 0; i < kLookbackOptions.size(); ++i)
    if (kLookbackOptions[i].days == days) return i;
  return std::nullopt;
}

Layout layout(const SettingsStore& store, MessagesAccess access) {
  const AppSettings& s = store.settings();
  Layout out;
  out.exclusionBlock = s.icloudEnabled;
  out.nothingExcludedText = s.icloudEnabled && store.exclusions().empty();
  out.accessPanel = s.imessageEnabled && access == MessagesAccess::blocked;
  out.attachmentsSwitch = s.imessageEnabled;
  out.lookbackPicker = s.imessageEnabled && s.attachmentsEnabled;
  out.messagesFooter =
      s.imessageEnabled && access == MessagesAccess::granted ? kMessagesFooterGranted : kMessagesFooter;
  out.error = store.lastError();
  return out;
}

std::string displayText(std::string_view entry) {
  constexpr std::string_view tail = "/**";
  if (entry.ends_with(tail)) entry.remove_suffix(tail.size());
  return std::string(entry);
}

void removeExclusion(SettingsStore& store, const std::string& entry) {
  auto kept = store.exclusions();
  // Drops every entry equal to this one, so duplicates go together; the comparison is
  // case-sensitive.
  std::erase(kept, entry);
  store.setExclusions(std::move(kept));
  store.writeExclusions();
}

void chooseLookback(SettingsStore& store, const AppPaths& paths, int64_t days) {
  AppSettings settings = store.settings();
  settings.attachmentLookbackDays = days;
  // The store needs the new days before writeAttachmentConfig(), which is not passed them.
  store.setSettings(settings);
  settings.save(paths);
  store.writeAttachmentConfig();
}

}  // namespace halyard::sources

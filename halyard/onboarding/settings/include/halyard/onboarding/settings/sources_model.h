#pragma once
// The Sources tab's rules over the settings store: which blocks show for the current settings
// and Messages access, its fixed texts, how an excluded folder is shown and removed, and the
// attachment look-back choice. Every change goes through the store; nothing is kept here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/onboarding/permissions/permission_monitor.h"
#include "halyard/base/settings/settings_store.h"

namespace halyard::sources {

inline constexpr std::string_view kDocumentsHeader = "Documents";
inline constexpr std::string_view kDocumentsFooter =
    "Excluded folders are never scanned; anything already indexed from them is removed at the next scan. Indexing "
    "runs entirely on this computer.";
inline constexpr std::string_view kDocumentsSwitch = "Index documents in your Documents folder";
inline constexpr std::string_view kExcludedFolders = "Excluded folders";
inline constexpr std::string_view kAddFolder = "Add Folder…";
inline constexpr std::string_view kNothingExcluded = "Everything in your Documents folder is indexed.";
inline constexpr std::string_view kStopExcluding = "Stop excluding this folder";
inline constexpr std::string_view kMessagesHeader = "Messages";
inline constexpr std::string_view kMessagesSwitch = "Index iMessage conversations";
inline constexpr std::string_view kAttachmentsSwitch = "Index attachments (photos & files)";
inline constexpr std::string_view kLookbackPicker = "Index attachments from";
inline constexpr std::string_view kMessagesFooterGranted =
    "Messages access is granted; syncing runs entirely on this computer. Attachment indexing extracts text from photos "
    "and documents received in Messages so the assistant can find them.";
inline constexpr std::string_view kMessagesFooter =
    "Attachment indexing extracts text from photos and documents received in Messages so the assistant can find "
    "them. Everything stays on this computer.";
inline constexpr std::string_view kWebHeader = "The Web";
inline constexpr std::string_view kWebFooter =
    "For things your files can't answer — opening hours, prices, current events. Searches go out from this computer with "
    "no account and no API key, the way your browser would; only the search words themselves leave. Your documents "
    "and messages are never sent, never searched for, and never uploaded. Turn this off and Bramble stays entirely "
    "indoors.";
inline constexpr std::string_view kWebSwitch = "Let Bramble look things up on the web";

struct LookbackOption {
  std::string_view text;
  int64_t days;  // 0: all history
};
inline constexpr std::array<LookbackOption, 4> kLookbackOptions{{
    {"Last 3 months", 90},
    {"Last year", 365},
    {"Last 2 years", 730},
    {"All history", 0},
}};
// The option showing `days`; nothing for a count no option has.
std::optional<size_t> lookbackIndex(int64_t days);

// What the tab shows for the store's current values and the Messages access.
struct Layout {
  bool exclusionBlock = false;     // button, empty-list text and rows
  bool nothingExcludedText = false;
  bool accessPanel = false;        // the Full Disk Access panel
  bool attachmentsSwitch = false;
  bool lookbackPicker = false;
  std::string_view messagesFooter;
  std::optional<std::string> error;  // the red line

  bool operator==(const Layout&) const = default;
};
Layout layout(const SettingsStore& store, MessagesAccess access);

// The entry without a trailing "/**"; anything else as it stands.
std::string displayText(std::string_view entry);

// Drops every entry equal to `entry` (the rest keep their order), then writes quarry's config.
// The red line stays as it is.
void removeExclusion(SettingsStore& store, const std::string& entry);

// Stores the look-back in settings.json and courier's config; posts nothing.
void chooseLookback(SettingsStore& store, const AppPaths& paths, int64_t days);

}  // namespace halyard::sources

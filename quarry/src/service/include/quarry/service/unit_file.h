#pragma once
// The systemd user units that run quarry in the background: their names, their text, and the
// serve unit's address read back from it. The desktop app reads the same files (the watch
// unit's existence, the argument after "--http" in the serve unit), so the labels, the
// folder and the argument layout are shared with it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::service {

inline constexpr std::string_view kWatchLabel = "com.quarry.watch";
inline constexpr std::string_view kServeLabel = "com.quarry.serve";

// The unit's file name and systemd name: the label followed by ".service".
std::string unit_name(std::string_view label);

// One word of an ExecStart= line, read back by systemd as exactly `word`: in double quotes,
// with "\" and the quote escaped, control characters, ";" and bytes that are not UTF-8 as
// \xNN, and "%" and "$" doubled so that neither specifiers nor variables are expanded.
std::string exec_word(std::string_view word);

// A value systemd takes verbatim apart from specifiers (Description=, StandardOutput=append:),
// with "%" doubled. Refuses text that a unit line cannot hold: control characters and bytes
// that are not UTF-8.
Result<std::string> unit_value(std::string_view value);

// The unit file: runs `executable` with "--config <config_path>" when one is given, "-v" and
// the agent's own arguments; restarted whenever it ends; both output streams appended to
// `log_path`; started at login once enabled. With `data_home`, the unit sets XDG_DATA_HOME to
// it: systemd does not pass on the environment of the shell that installed the unit, and the
// default configuration and index live below that folder.
Result<std::string> build_unit(std::string_view label, const std::filesystem::path& executable,
                               const std::optional<std::filesystem::path>& config_path,
                               const std::vector<std::string>& agent_args,
                               const std::filesystem::path& log_path,
                               const std::optional<std::filesystem::path>& data_home = std::nullopt);

// The words of an ExecStart= value as systemd splits and unescapes them; nothing when a quote
// is left open.
std::optional<std::vector<std::string>> split_exec_words(std::string_view value);

// The argument that follows "--http" on the unit's ExecStart= line, trimmed; nothing when the
// line or the argument is missing.
std::optional<std::string> http_addr_in_unit(std::string_view unit_text);

}  // namespace quarry::service

#pragma once
// The indexers' own systemd user units, as the app reads them: whether they exist, the serve
// unit's address and the indexer unit's program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/base/foundation/app_paths.h"

namespace halyard::units {

// "com.<engine>.serve"
std::string serveLabel(std::string_view engine);
// "com.quarry.watch" for quarry, "com.courier.etl" for courier.
std::string indexerLabel(std::string_view engine);
// <configHome>/systemd/user/<label>.service
std::filesystem::path unitFile(const AppPaths& paths, std::string_view label);
// The unit file's text; nothing when it cannot be read.
std::optional<std::string> readUnit(const AppPaths& paths, std::string_view label);
// The program of the unit's ExecStart= line (its first word, without systemd's prefixes).
std::optional<std::filesystem::path> execStartProgram(std::string_view unitText);

}  // namespace halyard::units

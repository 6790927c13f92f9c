#pragma once
// The helper manager's operations on the indexers' configuration files. Where the files are:
// AppPaths::engineConfig ("quarry" gives quarry's own config.toml, anything else courier's).

#include <filesystem>
#include <string>
#include <string_view>

#include "halyard/base/foundation/app_paths.h"

namespace halyard {

// Points quarry's language-model keys at the app's inference server: [llm] base_url, model and
// vision_model (the model id for both), each a TOML basic string, in one EngineTOML::set.
bool writeLLMKeys(const std::filesystem::path& file, std::string_view baseURL, std::string_view model);

// The document root quarry indexes, as written in its config.toml (a leading "~" is kept): the
// value of the first line, in any section, whose text starts with "root" and has an "=", its
// string read as TOML when it is one. "~/Documents" when the file cannot be read or has no such
// value.
std::string indexerDocumentRoot(const AppPaths& paths);

inline constexpr std::string_view kDefaultIndexerRoot = "~/Documents";

// The standing instructions the assistant keeps in the document root.
inline constexpr std::string_view kInstructionsFileName = "Agent Instructions.md";

// Keeps the standing-instructions file out of quarry's index: appends its name to [source]
// exclude_globs when it is not there yet. True when the file was changed (quarry's watcher then
// has to re-read it).
bool excludeInstructionsFromIndex(const AppPaths& paths);

}  // namespace halyard

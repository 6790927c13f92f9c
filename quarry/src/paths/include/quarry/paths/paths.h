#pragma once
// Where quarry keeps its files: the data folder and "~" expansion of configured paths.

#include <filesystem>
#include <string_view>

#include "quarry/core/error.h"

namespace quarry {

inline constexpr std::string_view kNoHomeMessage = "could not determine the current user's home directory";

// The current user's home folder: $HOME when set and not empty, else the password database.
Result<std::filesystem::path> home_dir();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::filesystem::path> data_home();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::filesystem::path> config_home();

// quarry's own data folder (config.toml, index, token, pause file): data_home()/quarry.
// Creates nothing.
Result<std::filesystem::path> app_support_dir();

// The running program's own file, as the system reports it for this process.
Result<std::filesystem::path> executable_path();

// "~" alone gives the home folder, "~/rest" the home folder joined with rest; every other
// text is returned as the path it spells. Fails when no home folder is known, whatever the text.
Result<std::filesystem::path> expand_tilde(std::string_view path);

}  // namespace quarry

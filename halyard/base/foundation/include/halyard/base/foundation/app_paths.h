#pragma once
// Where Halyard keeps its files and finds the indexers' configuration files, all worked out
// from one home. The app builds one AppPaths at launch from the environment and hands it to
// everything that touches a file; tests build it over a temporary home the same way, so no code
// reads $HOME or $XDG_* by itself.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halyard {

struct AppPaths {
  std::filesystem::path home;          // the user's home folder
  std::filesystem::path dataHome;      // $XDG_DATA_HOME when absolute, else home/.local/share
  std::filesystem::path configHome;    // $XDG_CONFIG_HOME when absolute, else home/.config
  std::filesystem::path quarryConfig;  // quarry's config.toml, from quarry's own path rule

  // From the process environment, through quarry's own path functions, so that the app and
  // quarry never disagree about where quarry's files are. Fails only when no home is known.
  static common::Result<AppPaths, std::string> fromEnvironment();

  // The app's data folder: settings.json, config.json, helpers.pid, logs/, models/.
  std::filesystem::path appData() const { return dataHome / "vellmar"; }
  std::filesystem::path settingsFile() const { return appData() / "settings.json"; }
  std::filesystem::path configFile() const { return appData() / "config.json"; }
  std::filesystem::path helpersPidFile() const { return appData() / "helpers.pid"; }
  std::filesystem::path conversationsFile() const { return appData() / "conversations.sqlite"; }
  std::filesystem::path logsDir() const { return appData() / "logs"; }
  std::filesystem::path modelsDir() const { return appData() / "models"; }
  // The user-defaults store (QSettings in INI form).
  std::filesystem::path defaultsFile() const { return configHome / "vellmar" / "defaults.conf"; }

  // courier keeps its config.toml in its own data folder, beside quarry's.
  std::filesystem::path courierConfig() const { return dataHome / "courier" / "config.toml"; }
  // An engine's config.toml by its executable name: "quarry" gives quarry's, any other courier's.
  std::filesystem::path engineConfig(std::string_view engine) const;

  // The document root used when nothing else names one.
  std::filesystem::path defaultDocumentRoot() const { return home / "Documents"; }

  // "~" alone gives the home folder and "~/rest" home/rest; any other text is the path it spells.
  std::filesystem::path expandTilde(std::string_view path) const;

  // Creates the app's data folder (mode 0700, only readable by the user) with its parents. An
  // existing folder is left as it is. False when it cannot be made.
  bool ensureAppData() const;
};

}  // namespace halyard

#pragma once
// `quarry service`: the watch daemon and, on request, the MCP HTTP server as systemd user
// units in the user's unit folder ($XDG_CONFIG_HOME/systemd/user, by default
// ~/.config/systemd/user). Installing writes and starts them; they start again at every login
// and restart whenever they end. Each unit logs to the logs folder of the index folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarry/config/config.h"
#include "quarry/core/error.h"

namespace quarry::service {

inline constexpr std::string_view kNoHomeMessage = "could not determine home directory";

struct ServiceEnv {
  std::ostream& out;
  // Between attempts to start a unit.
  std::chrono::milliseconds retry_wait{500};
  // Where systemd-logind marks the users whose units keep running after they log out.
  std::filesystem::path linger_dir = "/var/lib/systemd/linger";
};

// The unit file of a label: <unit folder>/<label>.service.
Result<std::filesystem::path> unit_path_for(std::string_view label);

// The units whose files exist, watch first: (label, path).
Result<std::vector<std::pair<std::string, std::filesystem::path>>> installed_agents();

// Writes the watch unit and, with `http`, the serve unit on that address, and (unless
// `no_load`) starts them. `config_path` is the --config path given on the command line.
Result<void> install(const Config& config, const std::optional<std::filesystem::path>& config_path,
                     bool no_load, const std::optional<std::string>& http, const ServiceEnv& env);
Result<void> start(const ServiceEnv& env);
Result<void> stop(const ServiceEnv& env);
Result<void> uninstall(const ServiceEnv& env);
// One line per unit ("not installed", "installed, not running" or "running") and the logs folder.
Result<void> status(const Config& config, const ServiceEnv& env);

// The address the installed serve unit listens on; nothing when it is not installed.
Result<std::optional<std::string>> installed_http_addr();

}  // namespace quarry::service

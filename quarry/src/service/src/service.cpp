#include "quarry/service/service.h"

#include <pwd.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "quarry/embed/embedder.h"
#include "quarry/paths/paths.h"
#include "quarry/service/systemctl.h"
#include "quarry/service/unit_file.h"

namespace quarry::service {
namespace {

constexpr std::string_view kLabels[] = {kWatchLabel, kServeLabel};

Result<void> create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::fail(Error("could not create " + dir.string() + ": " + ec.message()));
  return {};
}

// A unit that was not running, or a manager that cannot be reached, is normal here.
void stop_unit(std::string_view label) { (void)systemctl({"stop", unit_name(label)}); }

// Writes the unit and starts it; true when it was started. A unit that cannot be started is
// said and kept in `failure` (the first one), and the caller goes on to the other unit, so an
// install never stops half-way with one unit written and the other missing.
Result<bool> write_and_load(const std::filesystem::path& path, const std::string& text, std::string_view label,
                            bool no_load, const ServiceEnv& env, std::optional<Error>& failure) {
  TRY_VOID(create_folder(path.parent_path()));
  if (auto written = common::write_file_atomic(path, text); !written.ok())
    return common::fail(Error(written.error().text(path)));
  env.out << "wrote " << path.string() << "\n";
  if (no_load) return false;
  if (systemctl_skipped()) {
    env.out << "not loaded " << label << ": " << kSkipVariable
            << " is set, so systemctl was not called (load it with `systemctl --user daemon-reload && systemctl "
               "--user enable --now "
            << unit_name(label) << "`)\n";
    return false;
  }
  stop_unit(label);
  if (auto enabled = enable_with_retry(label, env.retry_wait); !enabled.ok()) {
    env.out << "could not load " << label << ": " << enabled.error().display() << "\n";
    if (!failure) failure = std::move(enabled).error();
    return false;
  }
  env.out << "loaded " << label << "\n";
  return true;
}

// Units of a user without lingering end when the user's last session does.
std::optional<std::string> user_without_linger(const std::filesystem::path& linger_dir) {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_name == nullptr) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::exists(linger_dir / pw->pw_name, ec)) return std::nullopt;
  return std::string(pw->pw_name);
}

}  // namespace

Result<std::filesystem::path> unit_path_for(std::string_view label) {
  auto config_dir = config_home();
  if (!config_dir.ok()) return common::fail(Error(std::string(kNoHomeMessage)));
  return *config_dir / "systemd" / "user" / unit_name(label);
}

Result<std::vector<std::pair<std::string, std::filesystem::path>>> installed_agents() {
  std::vector<std::pair<std::string, std::filesystem::path>> found;
  for (std::string_view label : kLabels) {
    std::filesystem::path path = TRY(unit_path_for(label));
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) found.emplace_back(std::string(label), std::move(path));
  }
  return found;
}

Result<void> install(const Config& config, const std::optional<std::filesystem::path>& config_path,
                     bool no_load, const std::optional<std::string>& http, const ServiceEnv& env) {
  const std::filesystem::path executable =
      TRY(with_context(executable_path(), "could not determine the binary's own path"));
  const std::filesystem::path logs = TRY(config.index_dir()) / "logs";
  TRY_VOID(create_folder(logs));
  const std::filesystem::path data = TRY(data_home());
  // The units run from the home folder, so a relative --config path is fixed here.
  std::optional<std::filesystem::path> config_file;
  if (config_path) {
    std::error_code ec;
    config_file = std::filesystem::absolute(*config_path, ec);
    if (ec) config_file = *config_path;
  }

  const std::filesystem::path watch_path = TRY(unit_path_for(kWatchLabel));
  const std::string watch_unit =
      TRY(build_unit(kWatchLabel, executable, config_file, {"watch"}, logs / "watch.log", data));
  std::optional<Error> failure;
  TRY(write_and_load(watch_path, watch_unit, kWatchLabel, no_load, env, failure));
  env.out << "watch daemon indexes " << config.source.root << " changes continuously\n";

  if (http) {
    const std::filesystem::path serve_path = TRY(unit_path_for(kServeLabel));
    const std::string serve_unit =
        TRY(build_unit(kServeLabel, executable, config_file, {"serve", "--http", *http}, logs / "serve.log", data));
    if (TRY(write_and_load(serve_path, serve_unit, kServeLabel, no_load, env, failure))) {
      env.out << "MCP HTTP server kept running at http://" << *http
              << "/mcp\nrun `quarry connect` for the bearer token\n";
    } else {
      env.out << "MCP HTTP server not running: it serves http://" << *http
              << "/mcp once its unit is loaded\nrun `quarry connect` for the bearer token\n";
    }
    if (!is_loopback_url("http://" + *http)) {
      env.out << "note: " << *http
              << " is not loopback — anyone who can reach it and holds the token can read your documents\n";
    }
  }

  env.out << "\nNOTE: systemd runs the binary directly, as your user. If the daemon logs permission errors "
             "reading "
          << config.source.root
          << ", give your user read access to that folder and the folders above it:\n  chmod -R u+rX "
          << config.source.root << "\nCheck with: quarry service status\n";
  if (auto user = user_without_linger(env.linger_dir)) {
    env.out << "systemd stops your user units when you log out; to keep them running, enable lingering:\n"
               "  loginctl enable-linger "
            << *user << "\n";
  }
  if (failure) return common::fail(std::move(*failure));
  return {};
}

Result<void> start(const ServiceEnv& env) {
  const auto agents = TRY(installed_agents());
  if (agents.empty()) return common::fail(Error("nothing to start — run `quarry service install` first"));
  for (const auto& [label, path] : agents) {
    if (systemctl_skipped()) {
      env.out << "not started " << label << ": " << kSkipVariable << " is set, so systemctl was not called\n";
      continue;
    }
    stop_unit(label);
    TRY_VOID(enable_with_retry(label, env.retry_wait));
    env.out << "started " << label << "\n";
  }
  return {};
}

Result<void> stop(const ServiceEnv& env) {
  const auto agents = TRY(installed_agents());
  if (agents.empty()) {
    env.out << "nothing to stop — no agents installed\n";
    return {};
  }
  for (const auto& [label, path] : agents) {
    if (systemctl_skipped()) {
      env.out << "not stopped " << label << ": " << kSkipVariable << " is set, so systemctl was not called\n";
      continue;
    }
    stop_unit(label);
    env.out << "stopped " << label << " (still installed; `quarry service start` resumes)\n";
  }
  return {};
}

Result<void> uninstall(const ServiceEnv& env) {
  const auto agents = TRY(installed_agents());
  if (agents.empty()) {
    env.out << "nothing installed\n";
    return {};
  }
  for (const auto& [label, path] : agents) {
    (void)systemctl({"disable", "--now", unit_name(label)});
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return common::fail(Error("could not remove " + path.string() + ": " + ec.message()));
    env.out << "uninstalled " << label << "\n";
  }
  (void)systemctl({"daemon-reload"});
  return {};
}

Result<void> status(const Config& config, const ServiceEnv& env) {
  for (std::string_view label : kLabels) {
    const std::filesystem::path path = TRY(unit_path_for(label));
    std::error_code ec;
    std::string_view state = "not installed";
    std::string skipped;
    if (std::filesystem::exists(path, ec)) {
      if (systemctl_skipped()) {
        skipped = "installed; whether it runs is unknown (" + std::string(kSkipVariable) + " is set)";
        state = skipped;
      } else {
        auto run = systemctl({"is-active", "--quiet", unit_name(label)});
        state = run.ok() && run->succeeded() ? "running" : "installed, not running";
      }
    }
    env.out << label << ": " << state << "\n";
  }
  env.out << "logs: " << (TRY(config.index_dir()) / "logs").string() << "\n";
  return {};
}

Result<std::optional<std::string>> installed_http_addr() {
  const std::filesystem::path path = TRY(unit_path_for(kServeLabel));
  auto text = common::read_whole_file(path);
  if (!text.ok()) return std::optional<std::string>();
  return http_addr_in_unit(*text);
}

}  // namespace quarry::service

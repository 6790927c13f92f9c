// The commands that prepare and check this machine: setup, doctor and service.

#include <iostream>

#include "quarry/cli/dispatch.h"
#include "quarry/doctor/doctor.h"
#include "quarry/service/service.h"
#include "quarry/setup/setup.h"

namespace quarry::cli {

// The callback passed to setup runs a real scan, so the first index is built by the same code as a
// later `quarry scan`.
Result<void> run_setup_command(const Invocation& inv) {
  // The scan command itself, as if run with no switches on the file just written.
  auto first_scan = [&](const Config& config) {
    const Cli scan{inv.cli.config, inv.cli.verbose, ScanCmd{}};
    // The config comes from the callback's argument, not from `inv.loaded`, which was read before
    // setup wrote the file.
    const LoadedConfig written{config, inv.loaded.path, true};
    return run_scan_command(Invocation{scan, written, inv.out});
  };
  return setup::run_setup(inv.loaded, std::cin, inv.out, setup::default_options(first_scan));
}

Result<void> run_doctor_command(const Invocation& inv) {
  inv.out << "config: " << inv.loaded.path.string() << (inv.loaded.existed ? "" : " (defaults; no file)")
          << "\n";
  // Flushed so that the config line is visible while the checks run.
  inv.out.flush();
  const auto checks = doctor::run_checks(inv.loaded.config, doctor::default_options());
  doctor::print_checks(inv.out, checks);
  // Fails only after all results are printed; the error is what makes the exit status 1.
  if (doctor::any_failed(checks)) return common::fail(Error("one or more checks failed"));
  return {};
}

// Picks the service call by the type of the parsed action. The assertion in the last branch makes
// a newly added action type a compile error here, so it can't be handled as a status request by
// accident.
Result<void> run_service_command(const Invocation& inv) {
  const service::ServiceEnv env{inv.out};
  const Config& config = inv.loaded.config;
  return std::visit(
      [&](const auto& action) -> Result<void> {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, ServiceInstall>) {
          // Install also gets the config path from the command line, not just the loaded settings.
          return service::install(config, inv.cli.config, action.no_load, action.http, env);
        } else if constexpr (std::is_same_v<Action, ServiceStart>) {
          return service::start(env);
        } else if constexpr (std::is_same_v<Action, ServiceStop>) {
          return service::stop(env);
        } else if constexpr (std::is_same_v<Action, ServiceUninstall>) {
          return service::uninstall(env);
        } else {
          static_assert(std::is_same_v<Action, ServiceStatus>);
          return service::status(config, env);
        }
      },
      std::get<ServiceCmd>(inv.cli.command).action);
}

}  // namespace quarry::cli

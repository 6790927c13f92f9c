#pragma once
// `tessel healthcheck`: whether this machine and a running server are ready. Each check writes
// one line per item it looks at (JSON by default, text with --human) as soon as it is done, an
// aggregate line follows, and the exit status is 1 when any line was red. Without --full the
// command never touches the tensor runtime, so it can run beside a live server; with --full it
// loads every configured model for a smoke probe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "tessel/core/error.h"
#include "tessel/core/proc_status.h"
#include "tessel/metrics/events.h"

namespace tessel::commands::healthcheck {

enum class CheckStatus : uint8_t { Green, Red, Info };

// "green", "red", "info".
std::string_view status_text(CheckStatus status);

struct CheckLine {
  std::string name;
  CheckStatus status = CheckStatus::Info;
  std::string detail;

  CheckLine(std::string check_name, CheckStatus check_status, std::string check_detail)
      : name(std::move(check_name)), status(check_status), detail(std::move(check_detail)) {}

  // {"check":…,"status":…,"detail":…} or, human, "name: STATUS — detail"; with a line feed.
  std::string render(bool human) const;
};

// The aggregate line over the red checks' names, in the order found.
std::string render_aggregate(const std::vector<std::string>& red_checks, bool human);

// What a --full smoke probe concluded about one model.
enum class SmokeOutcome : uint8_t { Ok, Broken, LoadFail, Inconclusive, Unsupported };

// The model side of the --full smoke check: loads the folder and probes it; an error for a probe
// that could not run.
using SmokeCheck = std::function<Result<SmokeOutcome>(const std::filesystem::path& model,
                                                      metrics::EventRecorder& recorder)>;

// What the checks read of the machine. The defaults are the real ones; tests swap in fakes.
struct Host {
  std::function<std::filesystem::path(uint16_t port)> claim_path;
  std::function<std::filesystem::path()> metrics_dir;
  std::function<std::filesystem::path()> logs_dir;
  // Bytes available to unprivileged users on the file system holding the directory.
  std::function<common::Result<uint64_t, std::error_code>(const std::filesystem::path&)> free_bytes;
  std::function<Result<proc_status::ProcMem>()> read_mem;
  std::function<Result<std::shared_ptr<metrics::EventRecorder>>(std::string_view run_id)> open_recorder;
  SmokeCheck smoke;
  std::ostream* out = nullptr;

  static Host real();
};

struct Options {
  std::optional<std::filesystem::path> registry;
  std::optional<std::filesystem::path> model;
  std::optional<uint16_t> port;
  std::filesystem::path db;  // resolved by the caller: --db, TESSEL_METRICS_DB, the home's runs.db
  uint64_t min_disk_gb = 5;
  bool full = false;
  bool human = false;
};

// Runs every check; the exit status (0 no red line, 1 any red line), or the one error that ends
// the command: "load registry {}: {}".
common::Result<int, std::string> run_healthcheck(const Options& options, const Host& host = Host::real());

// The single checks, each giving its line(s).
CheckLine check_claim(uint16_t port, const std::filesystem::path& claim_file);
CheckLine check_http(uint16_t port);
CheckLine check_db(const std::filesystem::path& db);
CheckLine check_disk(std::string_view label, const std::filesystem::path& dir, uint64_t min_disk_gb,
                     const Host& host);
CheckLine check_mem(const Host& host);
// "registry:{}" lines for the folders, in order (not written; the caller writes them together).
std::vector<CheckLine> check_models(const std::vector<std::filesystem::path>& folders);

// The id a model folder is shown under: its last component, "(unknown)" when it has none that is
// valid text.
std::string model_display_id(const std::filesystem::path& folder);

}  // namespace tessel::commands::healthcheck

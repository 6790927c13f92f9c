#pragma once
// The process's logging: every event goes, through one filter, to the run's own JSON-lines
// file in the logs folder ("<run id>.jsonl", behind the background writer) and as a compact
// line to standard error. Set up once per process, before the first event worth keeping.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tessel/cli/startup/log_filter.h"
#include "tessel/cli/startup/log_writer.h"
#include "tessel/cli/value_types.h"

namespace tessel::startup {

// Why logging could not start. `message` is the whole text the entry reports.
struct TracingError {
  enum class Kind : uint8_t {
    OpenLogFile,       // "initializing rolling file appender failed: ..."
    StartWriter,       // the writer thread could not be started
    AlreadyInstalled,  // "tracing init: ..."
  };
  Kind kind;
  std::string message;
};

// Owns the background writer. Dropping it stops the writer once the queued lines are written.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard();

  const std::shared_ptr<LogWriter>& writer() const { return writer_; }

 private:
  std::shared_ptr<LogWriter> writer_;
};

struct TracingSetup {
  std::string run_id;
  cli::LogLevel level = cli::LogLevel::Info;
  uint64_t log_cap_mb = 100;
  std::filesystem::path logs_dir;
  std::optional<std::string> filter_variable;  // the value of TESSEL_LOG, when set
  bool colour = true;                          // NO_COLOR unset or empty
};

// The setup of a real run: the logs folder of the home, the process environment.
TracingSetup tracing_setup(std::string run_id, cli::LogLevel level, uint64_t log_cap_mb);

// Trims the logs folder, opens the run's file, starts the writer, installs the subscriber for
// the rest of the process, then reports the trimming's deletions and failures as events.
common::Result<LogGuard, TracingError> init_tracing(const TracingSetup& setup);
common::Result<LogGuard, TracingError> init_tracing(std::string_view run_id, cli::LogLevel level,
                                                    uint64_t log_cap_mb);

// The writer of the installed subscriber; empty before init_tracing.
std::shared_ptr<LogWriter> installed_log_writer();

}  // namespace tessel::startup

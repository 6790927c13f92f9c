/*
 * Brings up logging for one run and returns the guard that ends it. init_tracing trims the logs
 * folder, opens the run's file, starts a writer on it and installs a subscriber that sends each
 * event to that writer and to stderr. Trimming comes before the new file is opened, and its report
 * waits until a subscriber can receive it. The writer is shared by the subscriber, the guard and a
 * mutex-guarded global.
 */
#include "tessel/cli/startup/tracing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/cli/startup/log_format.h"
#include "tessel/cli/startup/log_rotation.h"
#include "tessel/core/paths.h"

namespace tessel::startup {
namespace {

constexpr const char* kTarget = "tessel::startup";

// Both outputs behind one filter: the file line goes to the writer's queue, the console line
// is written by the emitting thread.
class JsonLinesSubscriber : public common::LogSubscriber {
 public:
  JsonLinesSubscriber(LogFilter filter, std::shared_ptr<LogWriter> writer, bool colour)
      : filter_(std::move(filter)), writer_(std::move(writer)), colour_(colour) {}

  std::optional<common::LogLevel> max_level() const override { return filter_.max_level(); }
  bool enabled(common::LogLevel level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  // One timestamp serves both lines, so an event can be matched between file and console. The
  // filter is not consulted here. The console line goes out in a single fwrite, which keeps the
  // lines of concurrent threads from mixing.
  void emit(const common::LogEvent& event) override {
    const auto now = LogClock::now();
    writer_->push(json_log_line(event, now));
    const std::string line = console_log_line(event, now, colour_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  const std::shared_ptr<LogWriter>& writer() const { return writer_; }

 private:
  LogFilter filter_;
  std::shared_ptr<LogWriter> writer_;
  bool colour_;
};

std::mutex g_installed_mutex;
std::shared_ptr<LogWriter> g_installed_writer;

// Tries the open first and creates the folder only after a failure. Creating a folder that already
// exists is no error, so a permission problem fails the second open too and its errno is reported.
// O_APPEND keeps earlier lines if a run id is reused; 0600 limits a new file to its owner.
common::Result<common::UniqueFd, TracingError> open_log_file(const std::filesystem::path& folder,
                                                             const std::string& name) {
  const std::filesystem::path path = folder / name;
  auto open = [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); };
  int fd = open();
  if (fd < 0) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return common::fail(TracingError{
          TracingError::Kind::OpenLogFile,
          "initializing rolling file appender failed: failed to create log directory: " + ec.message()});
    fd = open();
    if (fd < 0)
      return common::fail(
          TracingError{TracingError::Kind::OpenLogFile,
                       "initializing rolling file appender failed: failed to create log file: " +
                           std::string(std::strerror(errno))});
  }
  return common::UniqueFd(fd);
}

}  // namespace

LogGuard::~LogGuard() {
  if (writer_) writer_->stop();
}

TracingSetup tracing_setup(std::string run_id, cli::LogLevel level, uint64_t log_cap_mb) {
  TracingSetup setup;
  setup.run_id = std::move(run_id);
  setup.level = level;
  setup.log_cap_mb = log_cap_mb;
  setup.logs_dir = paths::logs_dir();
  if (const char* filter = std::getenv(kLogFilterVariable)) setup.filter_variable = filter;
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset; a non-empty value, even 0, turns colour off.
  setup.colour = no_colour == nullptr || no_colour[0] == '\0';
  return setup;
}

common::Result<LogGuard, TracingError> init_tracing(const TracingSetup& setup) {
  const TrimOutcome trimmed = rotate_logs(setup.logs_dir, setup.log_cap_mb);
  common::UniqueFd file = TRY(open_log_file(setup.logs_dir, setup.run_id + ".jsonl"));
  auto started = LogWriter::start(std::move(file));
  if (!started.ok()) return common::fail(TracingError{TracingError::Kind::StartWriter, started.error()});
  std::shared_ptr<LogWriter> writer = std::move(started).value();

  auto subscriber = std::make_shared<JsonLinesSubscriber>(
      LogFilter::choose(setup.filter_variable, setup.level), writer, setup.colour);
  // No guard exists yet on this path, so the writer has to be stopped here. The trimming is not
  // undone and the run's file stays behind.
  if (!common::install_log_subscriber(subscriber)) {
    writer->stop();
    return common::fail(TracingError{TracingError::Kind::AlreadyInstalled,
                                     "tracing init: a global default trace dispatcher has already been set"});
  }
  {
    std::lock_guard lock(g_installed_mutex);
    g_installed_writer = writer;
  }
  // The trimming ran before any output existed; its report follows now.
  for (const auto& dropped : trimmed.dropped)
    COMMON_LOG(common::LogLevel::Debug, kTarget, "log rotation: dropped oldest",
               {{"path", dropped.path.string()}, common::LogField::number("size", dropped.size)});
  for (const auto& failed : trimmed.failed)
    common::log(common::LogLevel::Warn, kTarget, "log rotation: failed to delete",
                {{"path", failed.path.string()}, {"error", failed.error}});
  // Only this function's share moves into the guard. The subscriber and the global keep theirs, so
  // the writer object outlives the guard that stops it.
  return LogGuard(std::move(writer));
}

common::Result<LogGuard, TracingError> init_tracing(std::string_view run_id, cli::LogLevel level,
                                                    uint64_t log_cap_mb) {
  return init_tracing(tracing_setup(std::string(run_id), level, log_cap_mb));
}

// Returns a shared copy, null until an init_tracing call has got past the install. It stays
// non-null after the guard has stopped the writer.
std::shared_ptr<LogWriter> installed_log_writer() {
  std::lock_guard lock(g_installed_mutex);
  return g_installed_writer;
}

}  // namespace tessel::startup

#include "quarry/service/systemctl.h"

#include <cstdlib>
#include <thread>

#include "common/child_process.h"
#include "common/utf8.h"
#include "quarry/core/text.h"
#include "quarry/service/unit_file.h"

namespace quarry::service {
namespace {

constexpr int kAttempts = 5;

}  // namespace

bool systemctl_skipped() {
  return std::getenv(std::string(kSkipVariable).c_str()) != nullptr ||
         std::getenv(std::string(kSkipVariableOtherName).c_str()) != nullptr;
}

Result<SystemctlRun> systemctl(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  if (systemctl_skipped()) return SystemctlRun{};
  std::vector<std::string> line = {"--user"};
  line.insert(line.end(), args.begin(), args.end());
  common::ChildOptions options;
  options.time_limit = limit;
  options.max_stdout = size_t{1} << 20;
  auto run = common::run_child("systemctl", line, options);
  if (!run.ok()) return common::fail(Error(run.error().message()).context("could not run systemctl"));
  SystemctlRun result{run->exit_code, std::move(run->out), std::move(run->err)};
  switch (run->ending) {
    case common::ChildEnding::Exited:
      break;
    case common::ChildEnding::TimedOut:
      result.exit_code = -1;
      result.err = "systemctl did not answer within " + std::to_string(limit.count()) + " ms";
      break;
    case common::ChildEnding::Signalled:
      result.exit_code = -1;
      result.err = "systemctl was killed by signal " + std::to_string(run->signal);
      break;
    case common::ChildEnding::OutputTooLarge:
    case common::ChildEnding::Stopped:
      result.exit_code = -1;
      result.err = "systemctl wrote more output than expected";
      break;
  }
  return result;
}

Result<void> enable_with_retry(std::string_view label, std::chrono::milliseconds wait) {
  const std::string unit = unit_name(label);
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(wait);
    SystemctlRun run = TRY(systemctl({"daemon-reload"}));
    if (run.succeeded()) run = TRY(systemctl({"enable", "--now", unit}));
    if (run.succeeded()) return {};
    last_error = std::string(text::trim(common::utf8_lossy(run.err)));
  }
  return common::fail(
      Error("systemctl --user enable --now failed for " + std::string(label) + ": " + last_error));
}

}  // namespace quarry::service

/*
 * Turns an argument list into a process exit status. run parses the arguments, settles file
 * permissions, kernel switches and logging, and then hands a Context to dispatch. dispatch visits
 * the parsed command, opens the event recorder where the command's Route asks for it, and calls
 * that Route's run. A route copies its parsed options into the settings of the command function,
 * and several routes hold a device claim in a local variable until they return. Failures come back
 * as CommandError and are printed in one place, near the end of run.
 */
#include "tessel/cli/entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/log.h"
#include "tessel/cli/command.h"
#include "tessel/cli/commands/baseline_record.h"
#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/commands/eval_ppl.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/cli/commands/healthcheck.h"
#include "tessel/cli/commands/info.h"
#include "tessel/cli/commands/kv_calibrate.h"
#include "tessel/cli/commands/metrics.h"
#include "tessel/cli/commands/profile.h"
#include "tessel/cli/commands/preset_select.h"
#include "tessel/cli/commands/serve.h"
#include "tessel/cli/commands/serve_config.h"
#include "tessel/cli/commands/transcribe.h"
#include "tessel/cli/startup/kernel_switches.h"
#include "tessel/cli/startup/panic_hook.h"
#include "tessel/cli/startup/tracing.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/core/paths.h"
#include "tessel/core/runinfo.h"
#include "tessel/core/version.h"
#include "tessel/metrics/events.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/mode.h"

namespace tessel::entry {
namespace {

using commands::CommandError;
using commands::CommandResult;

constexpr const char* kTarget = "tessel";

// The linked tensor runtime carries no neural-accelerator kernels.
constexpr const char* kMlxNax = "absent";

// cli refers into the variable `parsed` in run, so a Context must not outlive it. dispatch fills
// recorder before it calls a route; a route whose kRecorder is false finds it null. kRecorder must
// therefore stay true where *context.recorder is dereferenced, as info and baseline do.
struct Context {
  const cli::Cli& cli;
  std::string run_id;
  std::shared_ptr<metrics::EventRecorder> recorder;  // empty for the commands that open none
};

// The length comes from the string, so a NUL byte inside the text does not cut it short. The flush
// sends the text out ahead of an error that run may print to stderr afterwards.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One row per subcommand: whether the entry opens the event recorder for it, and its route.
// A subcommand without a row does not compile.
template <class C>
struct Route;

// The claim needs the device and port that the assembled settings hold, so the settings come
// first. The claim is a local variable, so it also ends when run_serve fails and TRY_VOID returns
// early.
template <>
struct Route<cli::Serve> {
  static constexpr bool kRecorder = true;
  static CommandResult<int> run(const cli::Serve& serve, Context& context) {
    const commands::ServeSettings settings = TRY(commands::assemble_serve_config(serve));
    // Taken last, so that a refused start leaves no claim file behind; held until the
    // server returns.
    const auto claim = TRY(commands::acquire_claim_for_device(settings.device, settings.port));
    TRY_VOID(commands::run_serve(settings, context.recorder));
    return 0;
  }
};

// The model-flag step of chat, info and baseline: the command's folder and cache options.
template <class C>
commands::ModelFlagOptions model_flag_options(const C& command, std::filesystem::path model, std::string label) {
  // The model is a separate argument because info holds it as an optional. kv_preset is not copied
  // here: callers pass it to resolve_command_model_flags beside these options.
  commands::ModelFlagOptions flags;
  flags.model = std::move(model);
  flags.kv_quant = command.kv_quant;
  flags.cache_type_k = command.cache_type_k;
  flags.cache_type_v = command.cache_type_v;
  flags.kv_bits = command.kv_bits;
  flags.kv_group_size = command.kv_group_size;
  flags.max_ctx = command.max_ctx;
  flags.device = command.device;
  flags.label = std::move(label);
  return flags;
}

// Reads the model's configuration for the flags, then says that no conversation is held here:
// ending with success would tell a script the model was checked when it was not.
template <>
struct Route<cli::Chat> {
  static constexpr bool kRecorder = true;
  static CommandResult<int> run(const cli::Chat& chat, Context&) {
    // Flags are resolved before the claim is requested, so a refused flag never takes the device.
    const commands::ResolvedModelFlags resolved =
        TRY(commands::resolve_command_model_flags(model_flag_options(chat, chat.model, "tessel chat"), chat.kv_preset));
    const auto claim = TRY(commands::acquire_serverless_claim(resolved.device));
    // This line goes to stdout, while the refusal that follows reaches stderr through run.
    write_stdout("tessel chat   model=" + chat.model.string() + "  device=" + chat.device + "\n");
    return common::fail(CommandError(
        "`tessel chat` holds no conversation in this build; chat with the model through `tessel serve --model " +
        chat.model.string() + "` and its OpenAI-compatible API (see README)"));
  }
};

// The rendered text goes out only once it exists whole: an error leaves no output file.
template <>
struct Route<cli::Transcribe> {
  static constexpr bool kRecorder = true;
  static CommandResult<int> run(const cli::Transcribe& t, Context&) {
    auto device = commands::parse_device(t.device);
    if (!device.ok()) return common::fail(CommandError(device.error()));
    const auto claim = TRY(commands::acquire_serverless_claim(*device));
    const commands::TranscribeArgs args{t.audio, t.model, t.format, t.language, t.tokenizer, t.translate};
    const std::string text = TRY(commands::run_transcribe(args, *device == commands::Device::Gpu));
    // On stdout the text gets a closing newline; a file receives it byte for byte.
    if (!t.output) {
      write_stdout(text + "\n");
      return 0;
    }
    std::ofstream out(*t.output, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    // Closing before the test pushes buffered bytes out, so a full disk shows in the stream's
    // state. A failed open is caught by the same test, because the failure bit stays set through
    // write and close.
    out.close();
    if (!out) {
      // errno is copied first, since building the message allocates memory and may change it.
      const int code = errno;
      return common::fail(CommandError("write " + t.output->string() + ": " + std::strerror(code)));
    }
    write_stdout("wrote " + t.output->string() + "\n");
    return 0;
  }
};

// Only a probe loads the model: then the cache-type flags are resolved against it and the GPU
// claim is taken for the run.
template <>
struct Route<cli::Info> {
  static constexpr bool kRecorder = true;
  static CommandResult<int> run(const cli::Info& info, Context& context) {
    // Both listings return before a model or a claim is needed. If both flags are given, the
    // cache-type table wins.
    if (info.list_cache_types) {
      commands::print_cache_type_table();
      return 0;
    }
    if (info.list_kernel_switches) {
      write_stdout(commands::kernel_switch_table(kernel_switches::current()));
      return 0;
    }
    commands::InfoOptions options;
    options.model = info.model.value_or(std::filesystem::path());
    options.probe_forward = info.probe_forward;
    options.probe_smoke = info.probe_smoke;
    // Declared outside the branch so that a claim taken for a probe lasts until run_info has
    // returned; without a probe it stays empty.
    std::optional<server::claim::MetalClaim> claim;
    if (info.probe_forward || info.probe_smoke) {
      const commands::ResolvedModelFlags resolved = TRY(commands::resolve_command_model_flags(
          model_flag_options(info, options.model, "tessel info"), info.kv_preset));
      claim = TRY(commands::acquire_serverless_claim(resolved.device));
      // Without a probe these three fields keep the defaults of InfoOptions, and the device and
      // cache flags on the command line are not looked at.
      options.device = resolved.device;
      options.kv_quant = resolved.kv_quant;
      options.max_ctx = resolved.max_ctx;
    }
    return commands::run_info(options, *context.recorder, std::cout);
  }
};

// With kRecorder true, a recorder that failed to open would end a metrics action in dispatch
// before it ran, even `init` or `doctor`.
template <>
struct Route<cli::MetricsCmd> {
  static constexpr bool kRecorder = false;
  static CommandResult<int> run(const cli::MetricsCmd& metrics, Context&) {
    return commands::metrics_cmd::dispatch(metrics);
  }
};

template <>
struct Route<cli::Healthcheck> {
  static constexpr bool kRecorder = true;
  static CommandResult<int> run(const cli::Healthcheck& check, Context&) {
    commands::healthcheck::Options options;
    options.registry = check.registry;
    options.model = check.model;
    options.port = check.port;
    // The database path is taken from --db, then from a non-empty TESSEL_METRICS_DB, then from the
    // default. A variable set to nothing counts as unset: TESSEL_METRICS_DB="" gives
    // paths::metrics_db_path().
    if (check.db) {
      options.db = *check.db;
    } else if (const char* env = std::getenv("TESSEL_METRICS_DB"); env != nullptr && *env != '\0') {
      options.db = env;
    } else {
      options.db = paths::metrics_db_path();
    }
    options.min_disk_gb = check.min_disk_gb;
    options.full = check.full;
    options.human = check.human;
    auto status = commands::healthcheck::run_healthcheck(options);
    // An error means the checks could not be carried out, and it has its own exit status. A check
    // that ran and found a problem comes back as a value and is returned below unchanged.
    if (!status.ok())
      return common::fail(CommandError::exit(cli::kHealthcheckInternalErrorStatus, "Error: " + status.error() + "\n"));
    return status.value();
  }
};

// The resolved flags serve twice: their device selects the claim, and prepare_baseline builds the
// options from them. The claim is already held while the options are prepared, and an error there
// gives it up again. The run id ties the baseline to the recorder, which was opened with the same
// id.
template <>
struct Route<cli::Baseline> {
  static constexpr bool kRecorder = true;
  static CommandResult<int> run(const cli::Baseline& baseline, Context& context) {
    const commands::ResolvedModelFlags resolved = TRY(commands::resolve_command_model_flags(
        model_flag_options(baseline, baseline.model, "tessel baseline"), baseline.kv_preset));
    const auto claim = TRY(commands::acquire_serverless_claim(resolved.device));
    const commands::BaselineOptions options = TRY(commands::prepare_baseline(baseline, resolved, context.run_id));
    TRY_VOID(commands::run_baseline(options, *context.recorder, std::cout));
    return 0;
  }
};

// The visitor accepts just ProfileList, so a further alternative in the variant fails to compile
// until it is handled here.
template <>
struct Route<cli::Profile> {
  static constexpr bool kRecorder = false;
  static CommandResult<int> run(const cli::Profile& profile, Context&) {
    return std::visit([](const cli::ProfileList&) { return list_profiles(); }, profile.cmd);
  }

  static CommandResult<int> list_profiles() {
    const commands::ProfilesFile file = TRY(commands::ProfilesFile::load());
    // With no profiles this route writes nothing to stdout; the explanation goes to the log, so a
    // script that reads names gets an empty list.
    if (file.profiles.empty()) {
      common::log(common::LogLevel::Info, kTarget, "no server profiles defined",
                  {{"path", paths::profiles_path().string()}});
      return 0;
    }
    std::string names;
    for (const auto& [name, _] : file.profiles) names += name + "\n";
    write_stdout(names);
    return 0;
  }
};

// As with profile, the visitor names its one alternative, and a new eval subcommand must be added
// to it before the code compiles.
template <>
struct Route<cli::Eval> {
  static constexpr bool kRecorder = true;
  static CommandResult<int> run(const cli::Eval& eval, Context& context) {
    return std::visit([&](const cli::Ppl& ppl) { return run_ppl(ppl, context); }, eval.cmd);
  }

  static CommandResult<int> run_ppl(const cli::Ppl& ppl, Context& context) {
    auto device = commands::parse_device(ppl.device);
    if (!device.ok()) return common::fail(CommandError(device.error()));
    const auto claim = TRY(commands::acquire_serverless_claim(*device));
    commands::PplOptions options;
    options.model = ppl.model;
    options.text_file = ppl.text_file;
    options.ctx_window = ppl.ctx_window;
    options.stride = ppl.stride;
    options.corpus = ppl.corpus;
    // The parsed device served the check and the claim above; the options carry the device as it
    // was typed.
    options.device = ppl.device;
    options.max_tokens = ppl.max_tokens;
    options.git_sha = ppl.git_sha;
    TRY_VOID(commands::run_ppl(options, context.run_id, std::cout));
    return 0;
  }
};

// Neither a recorder nor a device claim is taken at this level; the route copies the options
// across and reports success as 0.
template <>
struct Route<cli::KvCalibrate> {
  static constexpr bool kRecorder = false;
  static CommandResult<int> run(const cli::KvCalibrate& k, Context&) {
    commands::KvCalibrateOptions options;
    options.model = k.model;
    options.recipe = k.recipe;
    options.out = k.out;
    options.prompts = k.prompts;
    options.mass_threshold = k.mass_threshold;
    options.target_mass_budget_floor = k.target_mass_budget_floor;
    TRY_VOID(commands::run_kv_calibrate(options));
    return 0;
  }
};

// The generic lambda is compiled once per command type, with Route<C> chosen at compile time. That
// is why a command without a Route is a build error, not a failure at run time.
CommandResult<int> dispatch(Context& context) {
  return std::visit(
      [&](const auto& command) -> CommandResult<int> {
        using C = std::decay_t<decltype(command)>;
        // A failed open is logged and ends the command before its route starts, so a route with
        // kRecorder true can rely on a recorder being present.
        if constexpr (Route<C>::kRecorder) {
          auto recorder = metrics::EventRecorder::open(context.run_id);
          if (!recorder.ok()) {
            const std::string error = recorder.error().message();
            common::log(common::LogLevel::Error, kTarget,
                        "D-class startup: metrics EventRecorder::open failed", {{"error", error}});
            return common::fail(CommandError("metrics open: " + error));
          }
          context.recorder = std::move(recorder).value();
        }
        return Route<C>::run(command, context);
      },
      context.cli.cmd);
}

// Count gives the same mode as Full. The return after the switch gives Full as well, for a value
// outside the listed ones.
metrics::MetricsMode metrics_mode_of(cli::MetricsArg arg) {
  switch (arg) {
    case cli::MetricsArg::Off:
      return metrics::MetricsMode::Off;
    case cli::MetricsArg::Events:
      return metrics::MetricsMode::Events;
    case cli::MetricsArg::Full:
    case cli::MetricsArg::Count:
      return metrics::MetricsMode::Full;
  }
  return metrics::MetricsMode::Full;
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  auto parsed = cli::parse_cli(args);
  // Nothing below has happened yet when parsing ends the run, so this path makes no run id, starts
  // no log and leaves the home folder untouched.
  if (auto* exit = std::get_if<common::cli::ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fflush(stdout);
    write_stderr(exit->err);
    return exit->status;
  }
  const cli::Cli& cli = std::get<cli::Cli>(parsed);

  // What tessel writes (logs, the metrics database, caches of prompts, the claim file) is its
  // user's alone, whatever umask it was started with.
  ::umask(077);
  // The umask acts on newly created files (one requested as 0666 comes out as 0600). A home folder
  // that already exists keeps its mode, hence this separate call.
  paths::restrict_access(paths::home());

  // One id serves the whole process: the log, the recorder, and the baseline and perplexity runs
  // all receive it.
  const std::string run_id = runinfo::make_run_id();
  metrics::set_metrics_mode(metrics_mode_of(cli.metrics_mode));
  metrics::set_kernel_capability(kMlxNax);
  // Full backtraces in crash reports, unless the variable is set (even to nothing).
  if (std::getenv(panic_hook::kBacktraceVariable) == nullptr)
    ::setenv(panic_hook::kBacktraceVariable, "full", 1);

  // The kernel switches are fixed before any model loads, while this is the only thread; their
  // events are held until logging has started.
  std::vector<common::LogEvent> switch_events;
  {
    // The sink ends with this block, while switch_events is declared outside it so that the events
    // survive to be replayed.
    common::ScopedLogSink hold([&](const common::LogEvent& event) { switch_events.push_back(event); });
    startup::resolve_kernel_switches(cli);
  }

  auto logging = startup::init_tracing(run_id, cli.log, cli.log_cap_mb);
  // Without logging no command runs. The held switch events are dropped and the reason goes
  // straight to stderr, with the "Error: " prefix left off for a log file that could not be
  // opened.
  if (!logging.ok()) {
    const startup::TracingError& error = logging.error();
    write_stderr(error.kind == startup::TracingError::Kind::OpenLogFile ? error.message + "\n"
                                                                        : "Error: " + error.message + "\n");
    return commands::kErrorStatus;
  }
  // Declared before the Context block so that it is destroyed after everything in there and can
  // still take the last log lines.
  startup::LogGuard log_guard = std::move(logging).value();

  // Replayed in their original order, ahead of the "tessel start" line.
  for (auto& event : switch_events) common::log_event(std::move(event));
  panic_hook::install(paths::logs_dir());
  common::log(common::LogLevel::Info, kTarget, "tessel start",
              {{"version", std::string(kVersion)}, {"run_id", run_id}, {"cli.cmd", cli::debug_cmd(cli.cmd)}});

  int status = 0;
  {
    Context context{cli, run_id, nullptr};
    auto result = dispatch(context);
    // The claim went with the route; the recorder goes now, the log guard last.
    context.recorder.reset();
    // A route's own value becomes the exit status, so a healthcheck can report a red check without
    // an error. An error supplies both its text and its status.
    if (result.ok()) {
      status = result.value();
    } else {
      write_stderr(result.error().report());
      status = result.error().status();
    }
  }
  return status;
}

}  // namespace tessel::entry

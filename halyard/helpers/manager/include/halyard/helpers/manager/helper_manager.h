#pragma once
// The helper manager: the one object that finds, starts, supervises and stops the programs the
// assistant rests on. quarry (documents, namespace "icloud") and courier (messages, "imessage")
// each run an MCP service ("serve --http host:port") and an indexer (quarry's "watch", courier's
// "etl" passes), unless their own systemd user units already run them; tessel serves the local
// model. It writes config.json, from which the agent engine learns each service's address and
// token.
//
// Every child is supervised: when it ends, however it ends, it is launched again after
// min(2^c, 30) s, c being the restart count it was launched with; the next count is 0 after a
// life of more than 60 s, else c + 1, and a launch with a count above 4 is refused, which marks
// the engine as given up. helpers.pid mirrors the running children so that the next run can end
// what this one leaves behind.
//
// Thread use: prepare() on the main thread at launch, before anything else; start(),
// setEngineNow(), the inference start and probe on workers (they block); the rest from any
// thread. The manager's state is guarded by one lock, never held while waiting for a program,
// the network or a sleep.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/base/secrets/secret_store.h"
#include "halyard/base/settings/app_files.h"
#include "halyard/base/settings/helper_control.h"

namespace halyard {

// One indexer engine as found at launch.
struct HelperEngine {
  std::string name;        // the executable's name, "quarry" or "courier": keys every table
  std::string nameSpace;   // "icloud" or "imessage": what settings, config.json and tools use
  std::filesystem::path binary;
  std::optional<std::string> serveURL;  // "http://" + host:port + "/mcp"
  std::optional<std::string> token;     // the MCP service's bearer token
  bool launchdServe = false;    // the engine's serve unit exists and names an address
  bool launchdIndexer = false;  // the engine's indexer unit exists

  bool operator==(const HelperEngine&) const = default;
};

// A running child process of the manager.
struct HelperChild {
  std::string engine;  // "quarry", "courier" or "tessel"
  std::string role;    // "serve", "watch" or "etl"
  pid_t pid = 0;

  bool operator==(const HelperChild&) const = default;
};

// What one launch of a supervised child is; a relaunch repeats it.
struct HelperLaunchDescription {
  std::string engine;
  std::filesystem::path binary;
  std::vector<std::string> args;
  std::string logName;  // logs/<logName>.log in the app's data folder
  std::string role;
};

// One probe of the inference address.
struct InferenceProbe {
  struct Healthy {
    std::vector<std::string> ids;  // the served model ids, in the listing's order
  };
  struct PortFree {};      // nothing accepted the connection
  struct PortConflict {};  // anything else
  std::variant<Healthy, PortFree, PortConflict> outcome;
};

// The end of a start of the inference server.
struct InferenceStart {
  struct GaveUp {
    std::optional<std::string> reason;  // a failure line of the server's log, for the user
    // The server program itself was not found: the model is not to blame.
    bool programMissing = false;
  };
  struct AdoptedMeanwhile {
    std::vector<std::string> ids;  // a server already answered: nothing was started
  };
  struct Started {};
  std::variant<GaveUp, AdoptedMeanwhile, Started> outcome;
};

class HelperManager final : public HelperControl {
 public:
  // What the manager works with; each must outlive the manager and the worker tasks it starts.
  struct Services {
    const AppPaths& paths;
    SecretStore& secrets;
    const HardwareProbe& hardware;
    Clock& clock;
    Workers& workers;
    MainExecutor& main;
  };

  struct Options {
    // Searched in order for "quarry", "courier" and "tessel" (defaultHelperFolders).
    std::vector<std::filesystem::path> helperFolders;
    // The MCP port of each engine on 127.0.0.1 when no serve unit names an address.
    std::map<std::string, int, std::less<>> mcpPorts = {{"quarry", 8971}, {"courier", 8972}};
    // The user's service manager, run as "<systemctl> --user restart <unit>"; skipped entirely
    // when skipServiceManager is set (quarry's QUARRY_NO_SYSTEMCTL).
    std::filesystem::path systemctl = "systemctl";
    bool skipServiceManager = false;
    // Every command run for its output ends within this time.
    std::chrono::milliseconds commandTimeLimit{10'000};
    // Whether the local model answered a request lately (InferenceActivity::busyRecently);
    // courier's passes wait while it does. None: never busy.
    std::function<bool()> busyRecently;
  };

  // The options the app runs with: helpers beside the executable, then the fixed folders, and
  // quarry's skip variable read from the environment.
  static Options appOptions(const AppPaths& paths, const std::filesystem::path& appExecutable);

  HelperManager(Services services, Options options);
  // Ends the supervision: no relaunch happens any more, and children still running are killed.
  ~HelperManager() override;
  HelperManager(const HelperManager&) = delete;
  HelperManager& operator=(const HelperManager&) = delete;

  // -- Launch and quit ---------------------------------------------------------------------

  // At every launch: reads config.json and settings.json, sets up quarry then courier (the
  // engines whose programs are found; quarry's [llm] keys follow the inference server), writes
  // config.json, and keeps the standing-instructions file out of quarry's index.
  void prepare();
  // Once per run (later calls do nothing): ends the helpers an earlier run left behind, then
  // starts every switched-on engine's children. Blocks (endpoint checks); call it on a worker.
  void start();
  // Ends every child and deletes helpers.pid; nothing is launched afterwards.
  void stop();

  // -- Settings ----------------------------------------------------------------------------

  // Switches an engine (by namespace) on or off: starts or ends its children and rewrites
  // config.json. Blocks; setEngine() runs it on a worker.
  void setEngineNow(std::string_view nameSpace, bool enabled);
  // Records the model id in config.json and quarry's [llm] keys (nothing when it is already
  // the one in config.json).
  void setModel(std::string_view modelID);
  // config.json from `config`: the services of the engines that are set up, switched on and
  // have an address; quarry's document root from its config.toml.
  void writeAppConfig(const AppConfig& config);

  // HelperControl, for the settings store.
  void setEngine(std::string_view engine, bool enabled, std::function<void()> done) override;
  void restartWatcher(std::string_view engine) override;
  std::optional<std::filesystem::path> engineBinary(std::string_view engine) override;
  bool validateEngineConfig(std::string_view configText, const std::filesystem::path& program) override;

  // courier's passes, when the app runs them itself and courier is switched on: a fresh loop
  // (an older one is cancelled and replaced).
  void startETLLoop(std::string_view nameSpace);

  // -- The inference server ----------------------------------------------------------------

  // The host and port of config.json's inferenceURL (127.0.0.1 and 7659 where it names none).
  std::pair<std::string, int> inferenceAddress() const;
  // GET /v1/models on the inference address, 2 s. Blocks.
  InferenceProbe probeInference() const;
  // Starts tessel on the model folder (its last component is the model id it serves) and waits
  // until it answers, it is given up, or 180 s have passed. Blocks.
  InferenceStart startInferenceServer(const std::filesystem::path& modelFolder);
  // Ends the inference server; it is not relaunched. True when one was running.
  bool stopInferenceServer();
  // Waits until the servers that stopInferenceServer ended have exited, so that nothing probes
  // a dying server: up to `grace`, then they are killed and waited for up to 2 s more. True when
  // none is left. Blocks.
  bool awaitInferenceServerExit(std::chrono::milliseconds grace);
  // The last line of logs/<logName>.log (of its last 8192 bytes) that mentions "error" (any
  // case) or "panic", cut to its last 140 characters.
  std::optional<std::string> logFailureText(std::string_view logName) const;

  // -- Parts, for the app and for tests ---------------------------------------------------

  const std::vector<HelperEngine>& engines() const { return engines_; }
  std::vector<HelperChild> children() const;
  std::set<std::string> gaveUpEngines() const;
  std::set<std::string> disabledEngines() const;

  std::optional<std::filesystem::path> findHelperBinary(std::string_view name) const;
  // The address after "--http" in the engine's serve unit.
  std::optional<std::string> serveAddress(std::string_view name) const;
  std::optional<HelperEngine> makeEngine(std::string_view name, const AppConfig& config);
  // Whether POST tools/list at the endpoint gets a 2xx answer within 2 s. Blocks.
  bool endpointAnswers(const std::string& url, const std::optional<std::string>& token) const;
  // Starts the engine's serve child and indexer unless something else already runs them.
  // Blocks (endpoint check).
  void startChildren(const HelperEngine& engine);
  // Launches a supervised child (refused once stopped, for a switched-off engine, or with a
  // count above 4, which gives the engine up).
  void spawnChild(const HelperLaunchDescription& launch, int restartCount);
  // Marks the engine switched off, ends its ETL loop and its children.
  void disableEngine(std::string_view name);

 private:
  struct Core;
  AppConfig loadConfig() const;
  void launchETLLoop(const HelperEngine& engine);

  Services services_;
  Options options_;
  std::vector<HelperEngine> engines_;  // written by prepare() only
  std::shared_ptr<Core> core_;         // shared with the worker tasks, which hold it weakly
};

// The engine's executable name for a namespace: "quarry" for "icloud", "courier" otherwise.
std::string engineForNamespace(std::string_view nameSpace);

}  // namespace halyard

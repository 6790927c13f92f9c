#pragma once
// Keeping the index in step with the source folder: `run_watch` runs a pass at once, then one
// after every burst of changes has settled, and one after a long quiet spell anyway. A pass
// (`drain`) rescans the tree and works in capped cycles (ingest, embed, and enrich once no
// files are left) until no backlog remains. All of it yields to the pause file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/enrich/enrich.h"
#include "quarry/index/index_db.h"
#include "quarry/ingest/ingest.h"
#include "quarry/llm/llm_client.h"

namespace quarry {

// The [watch] intervals as the loop uses them: debounce at least 100 ms, the periodic pass
// after at least one minute.
struct WatchTimings {
  std::chrono::milliseconds debounce{2000};
  std::chrono::milliseconds periodic{360 * 60'000};

  // The wait before a periodic pass: at most a minute while some folders go unwatched (the
  // system's inotify watches ran out), since their changes are seen by no event.
  std::chrono::milliseconds periodic_for(bool every_folder_watched) const;
};
WatchTimings watch_timings(const Config& config);

// A duration as the watch log writes it: "2s", "2.5s", "100ms".
std::string duration_text(std::chrono::milliseconds duration);

// What a wait for the pause to end asks of the pass.
enum class AfterPauseWait : uint8_t {
  KeepWaiting,  // look at the pause file again
  NextCycle,    // something changed below the root: rescan now, paused or not
  EndPass,      // the watcher is stopping
};

// A watch pass enriches a few documents at a time, so that it soon looks at changes again.
EnrichBounds default_watch_enrich_bounds();

// How a pass waits and what it uses; the defaults are the real ones.
struct PassHooks {
  // Waits at most `left` while the pause file is fresh. Empty: sleeps, looking at the pause
  // file again every 5 s.
  std::function<AfterPauseWait(std::chrono::milliseconds left)> wait_paused;
  const ToolLoaders* loaders = &default_tool_loaders();
  // llm_limits.interrupted: new changes arrived, so enrichment gives way at once (a request in
  // flight included) and the pass ends; the loop indexes them and enrichment goes on after.
  LlmLimits llm_limits;
  EnrichBounds enrich_bounds = default_watch_enrich_bounds();
  EnrichBackoff* backoff = nullptr;  // kept by the loop from pass to pass
};

struct PassOutcome {
  // When the pass wants enrichment to go on without a change to wake it: now (documents are
  // left after its batch), or when the back-off lets the model be asked again.
  std::optional<std::chrono::steady_clock::time_point> enrich_again;
};

// One pass: cycles of at most watch.max_files_per_pass files, each scanned, ingested and
// embedded, until no file is left; only then a bounded enrichment batch ([llm] enrich), which
// indexing never waits for. Failures are logged ("pass failed: ..."), never returned. While
// the pause file is fresh and work is left, it waits until the pause can have ended or
// something changes, rather than rescanning meanwhile.
PassOutcome drain(const Config& config, const PassHooks& hooks = {});

// Vectors for every chunk text that has none; builds the embedder only when one is missing.
Result<uint64_t> embed_all_missing(IndexDb& db, const Config& config);

// Watches the source root until the watcher fails; returns only with that failure.
Result<void> run_watch(const Config& config);

struct WatchLoopOptions {
  PassHooks hooks;  // wait_paused is the loop's own
  std::optional<std::chrono::milliseconds> periodic;  // in place of the configured interval
};

// The watch loop as an object that another thread can stop.
class WatchLoop {
 public:
  explicit WatchLoop(Config config, WatchLoopOptions options = {});
  ~WatchLoop();
  WatchLoop(const WatchLoop&) = delete;
  WatchLoop& operator=(const WatchLoop&) = delete;

  // Runs until the watcher fails (its error) or stop() is called (success).
  Result<void> run();
  void stop();
  // Passes finished so far.
  uint64_t passes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quarry

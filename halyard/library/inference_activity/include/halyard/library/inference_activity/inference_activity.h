#pragma once
// Counts the requests the local model is answering and keeps quarry's pause file while it is
// busy, so that quarry's background passes hold back: the file is created when the first
// request begins, touched every 60 s while requests run, and deleted once the model has been
// idle for 60 s. quarry reads it as "paused" while it is less than 600 s old, so a file left
// behind by an app that quit stops pausing by itself.
//
// The file lives in quarry's index folder, worked out afresh at every use by quarry's own rule
// (the folder of its database, from config.toml when that names one), so writer and reader
// always agree. Every file failure is ignored; the next touch tries again.
//
// One object for the app, callable from any thread. Its timers run on the executor it is
// given (the app passes its main executor; tests a ManualExecutor over a fake clock).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"

namespace halyard {

// What a model request tells as it starts and as it ends, whichever way it ends: the inference
// client brackets every completion request with one begin() and one end().
class ModelRequestActivity {
 public:
  virtual ~ModelRequestActivity() = default;
  virtual void begin() = 0;
  virtual void end() = 0;
};

class InferenceActivity final : public ModelRequestActivity {
 public:
  struct Services {
    const AppPaths& paths;
    Clock& clock;         // its continuous clock measures idleness
    MainExecutor& timers; // where the refresher and the delayed removal run
  };

  explicit InferenceActivity(Services services);
  // Drops the pending timers; a pause file that exists stays (it expires by itself).
  ~InferenceActivity();
  InferenceActivity(const InferenceActivity&) = delete;
  InferenceActivity& operator=(const InferenceActivity&) = delete;

  // One model request starts.
  void begin() override;
  // One model request has finished, well or not. An extra end() is harmless.
  void end() override;
  // A request runs, or the last one ended less than 60 s ago.
  bool busyRecently() const;

  // Where the pause file is now; nothing when quarry's index folder cannot be worked out.
  std::optional<std::filesystem::path> pauseFile() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // the timers hold it weakly
};

}  // namespace halyard

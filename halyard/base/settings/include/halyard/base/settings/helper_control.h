#pragma once
// What the settings store asks of the helper manager, which runs the indexers. Engines are
// named by their namespace: "icloud" for quarry, "imessage" for courier. The helper manager
// (halyard/helper_manager/helper_manager.h) is the app's; tests use testkit's FakeHelperControl.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace halyard {

class HelperControl {
 public:
  virtual ~HelperControl() = default;

  // Records the engine as switched on or off, starts or stops its processes and rewrites
  // config.json; `done` runs on the main thread once that is finished. Reports no failure.
  virtual void setEngine(std::string_view engine, bool enabled, std::function<void()> done) = 0;

  // Makes the engine's indexing process start again so that it re-reads its config.toml.
  virtual void restartWatcher(std::string_view engine) = 0;

  // The engine's program in use (its launch agent's, else the one the manager runs), if any.
  virtual std::optional<std::filesystem::path> engineBinary(std::string_view engine) = 0;

  // Whether `program` accepts `configText` as its configuration: it runs
  // "<program> --config <file> config show" on a temporary copy of the text. Blocks until the
  // program ends.
  virtual bool validateEngineConfig(std::string_view configText, const std::filesystem::path& program) = 0;
};

}  // namespace halyard

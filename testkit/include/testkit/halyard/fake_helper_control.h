#pragma once
// A helper manager that records what the settings store asks of it. setEngine's completion is
// held until the test calls finishSetEngine(); courier's configuration check is answered by
// `accepts` for the program named in `binaries`.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halyard/base/settings/helper_control.h"

namespace testkit {

class FakeHelperControl final : public halyard::HelperControl {
 public:
  void setEngine(std::string_view engine, bool enabled, std::function<void()> done) override;
  void restartWatcher(std::string_view engine) override { restarts.emplace_back(engine); }
  std::optional<std::filesystem::path> engineBinary(std::string_view engine) override;
  bool validateEngineConfig(std::string_view configText, const std::filesystem::path& program) override;

  // Runs the held completions of setEngine, in order; returns how many ran.
  size_t finishSetEngine();

  std::map<std::string, std::filesystem::path> binaries;               // engine name -> program
  std::function<bool(std::string_view configText)> accepts = [](std::string_view) { return true; };

  std::vector<std::pair<std::string, bool>> engineSwitches;  // setEngine calls
  std::vector<std::string> restarts;                         // restartWatcher calls
  std::vector<std::string> validated;                        // texts offered to the check

 private:
  std::vector<std::function<void()>> pending_;
};

}  // namespace testkit

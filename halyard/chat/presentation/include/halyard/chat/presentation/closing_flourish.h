#pragma once
// The header's closing flourish: when a turn ends with a good answer, one of the four closing
// scenes shows for 3.5 s. A new turn clears it at once. Each flourish takes a new token, and a
// timer only clears the flourish it started, so a newer flourish is never cut short by an
// older timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "halyard/transcript/chat_message.h"
#include "halyard/ui/bramble/bramble_scene.h"
#include "halyard/base/foundation/main_executor.h"

namespace halyard {

class ClosingFlourish {
 public:
  static constexpr std::chrono::milliseconds kHold{3500};

  // `pick(n)` chooses an index below n (the system's random source in the app).
  ClosingFlourish(MainExecutor& main, std::function<size_t(size_t)> pick);
  ClosingFlourish(const ClosingFlourish&) = delete;
  ClosingFlourish& operator=(const ClosingFlourish&) = delete;
  ~ClosingFlourish();

  // A change of the store's isWorking (not its first value), with the messages at that time.
  void workingChanged(bool working, const std::vector<ChatMessage>& messages);

  const std::optional<bramble::Scene>& scene() const { return scene_; }
  uint64_t token() const { return token_; }
  // Called after every change of scene().
  std::function<void()> changed;

 private:
  void set(std::optional<bramble::Scene> scene);

  MainExecutor& main_;
  std::function<size_t(size_t)> pick_;
  std::optional<bramble::Scene> scene_;
  uint64_t token_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // timers hold it weakly
};

}  // namespace halyard

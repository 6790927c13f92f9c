/*
 * Starts a scene when a turn ends well and clears it when the next turn begins or the hold time
 * runs out, reporting real changes through set().
 */
#include "halyard/chat/presentation/closing_flourish.h"

#include "halyard/chat/presentation/chat_window_rules.h"

namespace halyard {

ClosingFlourish::ClosingFlourish(MainExecutor& main, std::function<size_t(size_t)> pick)
    : main_(main), pick_(std::move(pick)) {}

ClosingFlourish::~ClosingFlourish() = default;

void ClosingFlourish::workingChanged(bool working, const std::vector<ChatMessage>& messages) {
  if (working) {
    set(std::nullopt);
    return;
  }
  if (!chat_rules::earnsFlourish(messages)) return;
  const auto& scenes = bramble::flourishes();
  // The remainder keeps any picked index inside the list.
  const bramble::Scene scene = scenes[pick_(scenes.size()) % scenes.size()];
  const uint64_t mine = ++token_;
  set(scene);
  // The timer is not cancelled by a newer flourish: the token tells them apart.
  main_.postAfter(kHold, [this, alive = std::weak_ptr<bool>(alive_), mine] {
    // The alive check must come first: once the owner is gone, reading token_ would touch a
    // destroyed object.
    if (alive.lock() && token_ == mine) set(std::nullopt);
  });
}

void ClosingFlourish::set(std::optional<bramble::Scene> scene) {
  // Clearing an already empty scene stops here, so listeners hear nothing.
  if (scene == scene_) return;
  scene_ = scene;
  if (changed) changed();
}

}  // namespace halyard

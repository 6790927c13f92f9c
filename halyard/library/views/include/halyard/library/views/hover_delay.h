#pragma once
// The half-second rule of the library's hover cards: a card opens once the pointer has rested
// on an item for 0.5 s; leaving before then cancels the wait, leaving afterwards closes the
// card, and entering again starts a new wait, so only the last wait can open a card. Timed on
// the main executor, so tests move a fake clock instead of waiting.

#include <chrono>
#include <functional>
#include <optional>

#include "halyard/base/foundation/main_executor.h"

namespace halyard {

class HoverDelay {
 public:
  static constexpr std::chrono::milliseconds kDelay{500};

  // `show(true)` opens the card, `show(false)` closes it.
  HoverDelay(MainExecutor& main, std::function<void(bool)> show) : main_(main), show_(std::move(show)) {}
  ~HoverDelay() { cancel(); }
  HoverDelay(const HoverDelay&) = delete;
  HoverDelay& operator=(const HoverDelay&) = delete;

  // The pointer entered or left; `eligible` is false for items that never get a card (folders,
  // missing files).
  void setHovering(bool hovering, bool eligible = true);
  bool showing() const { return showing_; }
  // The card was closed some other way (a click elsewhere).
  void dismissed() { showing_ = false; }

 private:
  void cancel();

  MainExecutor& main_;
  std::function<void(bool)> show_;
  std::optional<common::CancelFlag> pending_;
  std::shared_ptr<HoverDelay*> self_ = std::make_shared<HoverDelay*>(this);
  bool showing_ = false;
};

}  // namespace halyard

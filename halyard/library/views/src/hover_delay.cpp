/*
 * Delays showing until the pointer has rested on an eligible item, but hides at once; moving
 * between eligible items keeps the current state, and a late callback does nothing once its owner
 * is gone.
 */
#include "halyard/library/views/hover_delay.h"

namespace halyard {

void HoverDelay::cancel() {
  if (pending_) pending_->cancel();
  pending_.reset();
}

void HoverDelay::setHovering(bool hovering, bool eligible) {
  cancel();
  if (!hovering || !eligible) {
    if (showing_) {
      showing_ = false;
      show_(false);
    }
    return;
  }
  std::weak_ptr<HoverDelay*> weak = self_;
  pending_ = main_.postAfter(kDelay, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    HoverDelay& delay = **self;
    delay.pending_.reset();
    delay.showing_ = true;
    delay.show_(true);
  });
}

}  // namespace halyard

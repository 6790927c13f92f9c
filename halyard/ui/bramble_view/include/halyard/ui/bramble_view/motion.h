#pragma once
// What every animated persona view shares: the clock it is a pure function of, the desktop's
// wish for less motion, and the frame pictures.

#include <QPixmap>

#include <functional>
#include <optional>

#include "halyard/ui/bramble/bramble_scene.h"

namespace halyard::bramble {

// Seconds since the reference date, from the wall clock (or the test's clock).
double now();
// Replaces the wall clock for every persona view; nothing restores it.
void overrideClock(std::function<double()> clock);

// True when animations should hold still: HALYARD_REDUCE_MOTION=1, or the desktop's
// "enable-animations" setting read once through the settings portal (until its answer
// arrives, motion is allowed). A view reads this when it is built.
bool reduceMotion();
// Fixes the answer (tests, or a setting of the app's own); nothing returns to the desktop's.
void overrideReduceMotion(std::optional<bool> reduced);

// The frame picture of a scene, and the still hero picture (cached for the process).
const QPixmap& framePixmap(Scene scene, int frame);
const QPixmap& heroPixmap();

}  // namespace halyard::bramble

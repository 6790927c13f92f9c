/*
 * Passes the request to start the helpers on to a stored callback, if set.
 */
#include "halyard/onboarding/tour/app_tour_effects.h"

namespace halyard {

void AppTourEffects::startHelpers() {
  if (startHelpers_) startHelpers_();
}

}  // namespace halyard

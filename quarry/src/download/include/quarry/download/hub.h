#pragma once
// The model hub as the machine's environment names it (common/hub_environment.h), under the
// names quarry's downloads use.

#include "common/hub_environment.h"

namespace quarry::download {

using common::HubEnvironment;
using common::hub_environment;
using common::kDefaultHubUrl;
using common::kOfflineRefusal;

}  // namespace quarry::download

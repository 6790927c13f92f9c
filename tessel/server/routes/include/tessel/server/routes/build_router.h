#pragma once
// The server's route table: every endpoint, its method and its handler.

#include "tessel/server/http/router.h"

namespace tessel::server {

Router build_router(AppState state);

}  // namespace tessel::server

#pragma once
// The server's route table: every endpoint, its method and its handler. A handler whose module
// has not landed yet answers 501 with an error body naming its route.

#include "tessel/server/http/router.h"

namespace tessel::server {

Router build_router(AppState state);

}  // namespace tessel::server

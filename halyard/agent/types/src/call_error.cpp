#include "halyard/agent/call_error.h"

namespace halyard {

CallError CallError::fromHttp(const HttpError& error) {
  return {error.kind == HttpError::Kind::cancelled ? Kind::cancelled : Kind::transport, error.message};
}

}  // namespace halyard

/*
 * Keeps cancellation apart from all other HTTP failures, which become transport errors with their
 * text unchanged.
 */
#include "halyard/tools/agent_types/call_error.h"

namespace halyard {

CallError CallError::fromHttp(const common::http_client::Error& error) {
  return {error.kind == common::http_client::Error::Kind::cancelled ? Kind::cancelled : Kind::transport, error.message};
}

}  // namespace halyard

#pragma once
// Why a call to one of the local services (the inference server, an indexer's MCP service)
// failed: the service's own refusal (an AgentError, word for word), a transport failure with
// the HTTP layer's text, an answer that could not be read, or the caller's cancellation. Its
// description is the text shown; a cancelled call is never reported to the user as a failure.

#include <string>
#include <utility>

#include "halyard/base/foundation/agent_error.h"
#include "common/http/client.h"

namespace halyard {

struct CallError {
  enum class Kind {
    config,     // AgentError::config: the set-up cannot work
    service,    // AgentError::service: the service or tool refused
    transport,  // no answer: refused, timed out, broken off
    malformed,  // an answer that could not be parsed
    cancelled,  // the caller stopped the call
  };

  Kind kind = Kind::service;
  std::string message;

  CallError() = default;
  CallError(Kind k, std::string text) : kind(k), message(std::move(text)) {}
  CallError(const AgentError& error)  // NOLINT: an agent error is a call error as it is
      : kind(error.kind == AgentError::Kind::config ? Kind::config : Kind::service), message(error.message) {}
  // The HTTP layer's failure with its own text; cancellation stays cancellation.
  static CallError fromHttp(const common::http_client::Error& error);

  const std::string& description() const { return message; }
  bool isCancelled() const { return kind == Kind::cancelled; }

  bool operator==(const CallError&) const = default;
};

template <class T>
using CallResult = common::Result<T, CallError>;

}  // namespace halyard

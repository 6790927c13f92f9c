#pragma once
// The assistant's error: a text meant for the model (a tool's refusal, a setting it may not
// change) or for the user (a configuration that cannot work). The text is also the error's
// user-facing description, handed on word for word.

#include <string>
#include <utility>

#include "common/result.h"

namespace halyard {

struct AgentError {
  enum class Kind { config, service };

  Kind kind = Kind::service;
  std::string message;

  static AgentError config(std::string message) { return {Kind::config, std::move(message)}; }
  static AgentError service(std::string message) { return {Kind::service, std::move(message)}; }
  const std::string& description() const { return message; }

  bool operator==(const AgentError&) const = default;
};

template <class T>
using AgentResult = common::Result<T, AgentError>;

}  // namespace halyard

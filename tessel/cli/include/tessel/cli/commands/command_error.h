#pragma once
// What ends a tessel command without success: an error with its chain of causes, reported
// as "Error: ..." with status 1, or a refusal that has its own lines for standard error and
// its own exit status (78 for a refused cache-type combination, 11 for a GPU claim held by
// another process).

#include <string>
#include <vector>

#include "common/result.h"

namespace tessel::commands {

inline constexpr int kErrorStatus = 1;
inline constexpr int kConfigRefusedStatus = 78;
inline constexpr int kClaimHeldStatus = 11;

class CommandError {
 public:
  explicit CommandError(std::string message) : chain_{std::move(message)} {}
  // An error with the error that caused it.
  static CommandError caused(std::string message, std::string cause);
  // Ends the process with `status` after writing `text` to standard error as it stands.
  static CommandError exit(int status, std::string text);

  // Wraps the error as the cause of an outer one.
  CommandError context(std::string outer) &&;

  int status() const { return status_; }
  // The message, then each cause.
  const std::vector<std::string>& chain() const { return chain_; }
  // What the entry writes to standard error: "Error: <message>", then, when there are
  // causes, a blank line, "Caused by:" and the causes indented (numbered when several).
  std::string report() const;

 private:
  CommandError() = default;
  int status_ = kErrorStatus;
  std::vector<std::string> chain_;
  std::string exit_text_;
};

template <class T>
using CommandResult = common::Result<T, CommandError>;

}  // namespace tessel::commands

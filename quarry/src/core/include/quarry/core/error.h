#pragma once
// quarry's general error value: a chain of messages, outermost first. Each level that passes
// an error up adds a context message naming the file or step, so the final line reads
// "error: <outer>: <inner>: <root cause>".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quarry {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error() : Error(std::string()) {}  // for Result<void, Error>'s storage

  // Adds an outer context message.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Messages from the outermost context to the root cause.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  std::string display() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = common::Result<T, Error>;

// Adds a context message to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (result.ok()) return result;
  return common::fail(std::move(result).error().context(std::move(message)));
}

}  // namespace quarry

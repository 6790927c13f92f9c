#pragma once
// The error value of the embedding model code: a message with the chain of causes below it,
// so that callers can put their own context on top and render the whole chain.

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quarry::bert {

class Error {
 public:
  Error() : Error(std::string()) {}
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // This error as the cause of a new outer message.
  Error wrap(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The outer message first, then each cause in turn.
  const std::vector<std::string>& chain() const { return chain_; }
  // Every message of the chain joined with ": ".
  std::string display() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = common::Result<T, Error>;

// Returns the error of a Result expression wrapped under an outer message.
#define BERT_TRY_WRAP(expr, outer)                                          \
  ({                                                                        \
    auto&& bert_try_result_ = (expr);                                       \
    if (!bert_try_result_.ok())                                             \
      return ::common::fail(std::move(bert_try_result_).error().wrap(outer)); \
    std::move(bert_try_result_).value();                                    \
  })

}  // namespace quarry::bert

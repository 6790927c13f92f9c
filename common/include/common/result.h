#pragma once
// Result<T, E>: a value or an error, for code that returns errors as values.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so that it converts to any Result with that error type.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class G>
  Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> state_;
};

// Result<void, E>: success carries no value. The error is optional storage so that error types
// without a default constructor (tessel::Error) work too.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> error) : error_(std::move(error.error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace common

// Returns the error of a Result expression from the enclosing function, else yields its value.
// GNU statement expression; g++ and clang both accept it.
// Not inside a braced initializer after another element (`Pair{a, TRY(b)}`, `Json{{"k", 1},
// {"v", TRY(x)}}`, `.up = TRY(...)` after `.gate = ...`): when TRY returns there, neither compiler
// destroys the elements already built, so they leak. Take each value into a local first.
// (clang-query: match stmtExpr(hasDescendant(returnStmt()), hasAncestor(initListExpr())))
#define TRY(expr)                                              \
  ({                                                           \
    auto&& try_result_ = (expr);                               \
    if (!try_result_.ok())                                     \
      return ::common::fail(std::move(try_result_).error());   \
    std::move(try_result_).value();                            \
  })

// For Result<void, E> expressions.
#define TRY_VOID(expr)                                         \
  do {                                                         \
    auto&& try_result_ = (expr);                               \
    if (!try_result_.ok())                                     \
      return ::common::fail(std::move(try_result_).error());   \
  } while (0)

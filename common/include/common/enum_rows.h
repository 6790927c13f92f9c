#pragma once
// Tables with one row per enumerator of a closed enum, looked up by the enumerator's value.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace common {

// A closed enum whose last enumerator, Count, counts the others. Tables checked against the
// count (rows_cover_enum) fail to compile when an enumerator is added without its row.
template <class Enum>
concept CountedEnum = std::is_enum_v<Enum> && requires { Enum::Count; };

template <CountedEnum Enum>
inline constexpr size_t enum_count = static_cast<size_t>(Enum::Count);

// Whether row i holds enumerator i (through `key`) for every row and there is one row per
// enumerator before Count: the table covers the enum exactly, in declaration order. For
// static_assert.
template <class Row, size_t N, CountedEnum Enum>
constexpr bool rows_cover_enum(const Row (&rows)[N], Enum Row::*key) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(rows[i].*key) != i) return false;
  }
  return N == enum_count<Enum>;
}

// Whether row i holds enumerator i (through `key`) for every row, and the table ends at `last`:
// a table that passes covers the enum exactly, in declaration order. For static_assert.
template <class Row, size_t N, class Enum>
constexpr bool rows_follow_enum(const Row (&rows)[N], Enum Row::*key, Enum last) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(rows[i].*key) != i) return false;
  }
  return N == static_cast<size_t>(last) + 1;
}

// The row of `value` in a table that passes rows_follow_enum.
template <class Row, size_t N, class Enum>
constexpr const Row& row_of(const Row (&rows)[N], Enum value) {
  return rows[static_cast<size_t>(value)];
}

// A field every row of a table must state: it has no default, so a row written with designated
// initialisers that leaves it out does not compile. Reads as the value it holds.
template <class T>
struct Required {
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Required> && std::is_constructible_v<T, U &&>)
  constexpr Required(U&& v) : value(std::forward<U>(v)) {}
  constexpr operator const T&() const { return value; }
  constexpr const T& operator*() const { return value; }
  constexpr const T* operator->() const { return &value; }
  T value;
};

// rows_cover_enum over a key every row must state.
template <class Row, size_t N, CountedEnum Enum>
constexpr bool rows_cover_enum(const Row (&rows)[N], Required<Enum> Row::*key) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(*(rows[i].*key)) != i) return false;
  }
  return N == enum_count<Enum>;
}

}  // namespace common

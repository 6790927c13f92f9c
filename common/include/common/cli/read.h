#pragma once
// Reading a parse result into a program's typed records, and rendering those records for logs.
//
// A record lists its fields once, as (name, member) pairs in declaration order: the name is
// the argument's id in the definition. The reader takes each field's value out of the parse
// result; the renderer writes "Name { field: value, ... }". A field declared optional is
// absent when no value was matched; any other field must have one (the definition gives it a
// default or requires it), else the reader fails with the usual "required argument" message.
//
// Reading a field under a type other than the one the definition declares, or under an id the
// definition does not have, is a fault of the program itself: the process stops with a
// message naming the field.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/cli/parse.h"
#include "common/cli/values.h"
#include "common/result.h"

namespace common::cli {

// A reader failure; the caller reports it as a usage error against the top-level command.
struct ReadError {
  std::string message;
};

ReadError missing_subcommand_error();                       // "a subcommand is required ..."
ReadError unknown_subcommand_error(std::string_view name);  // "the subcommand '<name>' wasn't ..."
ReadError missing_argument_error(std::string_view field);   // "the following required argument ..."

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

namespace detail {

// Stops the process: the definition and the reader disagree.
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view cause);

// The matched argument `id`, stopping the process when the definition does not declare it.
MatchedArg& declared(Matches& matches, std::string_view id);

void expect_type(std::string_view id, const MatchedArg& arg, std::string_view wanted,
                 std::initializer_list<ValueType> accepted);

// The value type that reads into each number type.
template <class T>
struct NumberType {
  static constexpr bool known = false;
};
template <class T, ValueType V>
struct NumberTypeOf {
  static constexpr bool known = true;
  static constexpr ValueType type = V;
};
template <>
struct NumberType<uint16_t> : NumberTypeOf<uint16_t, ValueType::U16> {};
template <>
struct NumberType<uint32_t> : NumberTypeOf<uint32_t, ValueType::U32> {};
template <>
struct NumberType<uint64_t> : NumberTypeOf<uint64_t, ValueType::U64> {};
template <>
struct NumberType<int32_t> : NumberTypeOf<int32_t, ValueType::I32> {};
template <>
struct NumberType<int64_t> : NumberTypeOf<int64_t, ValueType::I64> {};
template <>
struct NumberType<float> : NumberTypeOf<float, ValueType::F32> {};
template <>
struct NumberType<double> : NumberTypeOf<double, ValueType::F64> {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string quoted(std::string_view text);

}  // namespace detail

// Converts the matched text of `id` to T. The value types a program adds of its own (a
// Custom-typed argument) are converted by a `convert_custom(std::string_view, T&)` found by
// argument-dependent lookup; enumerations are read by the index of the matched possible value.
template <class T>
void convert(std::string_view id, const MatchedArg& arg, T& out) {
  const std::string_view text =
      arg.values.empty() ? std::string_view() : std::string_view(arg.values.front());
  if constexpr (std::is_same_v<T, bool>) {
    detail::expect_type(id, arg, value_type_name(ValueType::Bool), {ValueType::Bool});
    out = arg.kind == ArgKind::Flag ? arg.count > 0 : text == "true";
  } else if constexpr (std::is_same_v<T, std::string>) {
    detail::expect_type(id, arg, value_type_name(ValueType::Text),
                        {ValueType::Text, ValueType::Choice, ValueType::Custom});
    out = std::string(text);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    detail::expect_type(id, arg, value_type_name(ValueType::Path), {ValueType::Path});
    out = std::filesystem::path(std::string(text));
  } else if constexpr (detail::NumberType<T>::known) {
    detail::expect_type(id, arg, value_type_name(detail::NumberType<T>::type), {detail::NumberType<T>::type});
    if constexpr (std::is_floating_point_v<T>) {
      out = static_cast<T>(std::is_same_v<T, float> ? f32_value(text).value_or(0.0f)
                                                    : f64_value(text).value_or(0.0));
    } else if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(signed_value(text).value_or(0));
    } else {
      out = static_cast<T>(unsigned_value(text).value_or(0));
    }
  } else if constexpr (std::is_enum_v<T>) {
    detail::expect_type(id, arg, value_type_name(ValueType::Choice), {ValueType::Choice});
    out = static_cast<T>(arg.choice);
  } else {
    detail::expect_type(id, arg, value_type_name(ValueType::Custom), {ValueType::Custom});
    convert_custom(text, out);
  }
}

// Takes fields out of one level of a parse result.
class Reader {
 public:
  explicit Reader(Matches& matches) : matches_(matches) {}

  template <class T>
  Result<void, ReadError> take(std::string_view id, T& out) {
    MatchedArg& arg = detail::declared(matches_, id);
    if constexpr (detail::is_optional<T>::value) {
      if (!has_value(arg)) {
        out.reset();
      } else {
        typename T::value_type value{};
        convert(id, arg, value);
        out = std::move(value);
      }
    } else {
      if (!has_value(arg)) return fail(missing_argument_error(id));
      convert(id, arg, out);
    }
    matches_.args.erase(matches_.args.find(id));
    return {};
  }

  // Every field of `record` in `fields`, in order.
  template <class R, class... F>
  Result<void, ReadError> take_all(R& record, const std::tuple<F...>& fields) {
    Result<void, ReadError> status;
    std::apply(
        [&](const auto&... f) {
          ((status.ok() ? (void)(status = take(f.name, record.*(f.member))) : void()), ...);
        },
        fields);
    return status;
  }

 private:
  static bool has_value(const MatchedArg& arg) { return arg.kind == ArgKind::Flag || !arg.values.empty(); }
  Matches& matches_;
};

// Rendering of record values for logs: None / Some(x), texts and paths quoted, numbers plain
// (floats keep ".0"), enumerations by `value_name(E)` and program types by `debug_text(T)`,
// both found by argument-dependent lookup.
std::string debug_value(const std::string& text);
std::string debug_value(const std::filesystem::path& path);
std::string debug_value(bool value);
std::string debug_value(float value);
std::string debug_value(double value);
template <class... T>
std::string debug_value(const std::variant<T...>& value);
template <class R>
std::string debug_of(const R& record);

template <class T>
std::string debug_value(const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    return value ? "Some(" + debug_value(*value) + ")" : std::string("None");
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_enum_v<T>) {
    return std::string(value_name(value));
  } else {
    return debug_text(value);
  }
}

// "Name { a: 1, b: None }", or "Name" for a record without fields.
template <class R, class... F>
std::string debug_record(std::string_view name, const R& record, const std::tuple<F...>& fields) {
  std::string out(name);
  if constexpr (sizeof...(F) > 0) {
    out += " {";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += (first ? " " : ", ") + std::string(f.name) + ": " + debug_value(record.*(f.member)),
            first = false),
           ...);
        },
        fields);
    out += " }";
  }
  return out;
}

// Record protocol: a record type R names its subcommand (`kName`) and its log name
// (`kDebugName`), and either lists its fields (`fields()`) or reads and renders itself
// (`static Result<R, ReadError> read(Matches&)` and `std::string debug() const`).
template <class R>
concept SelfReading = requires(Matches& m) {
  { R::read(m) } -> std::same_as<Result<R, ReadError>>;
};

template <class R>
Result<R, ReadError> read_record(Matches& matches) {
  if constexpr (SelfReading<R>) {
    return R::read(matches);
  } else {
    R record{};
    Reader reader(matches);
    auto status = reader.take_all(record, R::fields());
    if (!status.ok()) return fail(std::move(status).error());
    return record;
  }
}

// The record of the subcommand chosen under `parent`: the alternative of Variant whose kName
// is that subcommand's name.
template <class Variant>
Result<Variant, ReadError> read_subcommand(Matches& parent) {
  if (parent.subcommand.empty() || !parent.sub) return fail(missing_subcommand_error());
  std::optional<Result<Variant, ReadError>> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using R = std::variant_alternative_t<I, Variant>;
       if (out || parent.subcommand != R::kName) return;
       auto record = read_record<R>(*parent.sub);
       if (record.ok()) {
         out.emplace(Variant(std::in_place_index<I>, std::move(record).value()));
       } else {
         out.emplace(fail(std::move(record).error()));
       }
     }()),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!out) return fail(unknown_subcommand_error(parent.subcommand));
  return std::move(*out);
}

template <class R>
std::string debug_of(const R& record) {
  if constexpr (requires { record.debug(); }) {
    return record.debug();
  } else {
    return debug_record(R::kDebugName, record, R::fields());
  }
}

template <class... T>
std::string debug_value(const std::variant<T...>& value) {
  return std::visit([](const auto& record) { return debug_of(record); }, value);
}

}  // namespace common::cli

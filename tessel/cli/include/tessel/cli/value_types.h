#pragma once
// The value types whose names users type on tessel's command line: each is a closed set of
// value names, matched exactly (case included), listed in this order by help and errors. Each
// enum ends in Count, which names no value: its table of names is checked against it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/cli/definition.h"

namespace tessel::cli {

// --log: how much is logged.
enum class LogLevel : uint8_t { Info, Debug, Verbose, Count };
// --metrics: how much the metrics store records.
enum class MetricsArg : uint8_t { Off, Events, Full, Count };
// --rotor-qjl: the K-side 1-bit QJL residual of the rotor codecs.
enum class RotorQjlArg : uint8_t { On, Off, Count };
// --planar-fused-qk: the fused Q·K kernel over PlanarQuant-packed K.
enum class PlanarFusedQkArg : uint8_t { On, Off, Count };
// The attention-kernel switches that "auto" resolves at start-up.
enum class FusedQkMode : uint8_t { On, Off, Auto, Count };
enum class SparseAttnMode : uint8_t { On, Off, Auto, Count };
enum class TurboFlashMode : uint8_t { On, Off, Auto, Count };
enum class PlanarFlashDecodeMode : uint8_t { On, Off, Auto, Count };
// serve --draft-kind: the family of the speculative drafter.
enum class DraftKindArg : uint8_t { Mtp, Dflash, Eagle3, Count };
// serve --prefix-index: the prompt cache's longest-prefix index.
enum class PrefixIndexKindArg : uint8_t { Linear, Radix, Count };

// One value of a value type: its enumerator, the name users type and the help shown for it
// (empty: the type shows no per-value help).
template <class E>
struct ValueRow {
  E value;
  std::string_view name;
  std::string_view help;
};

// The rows of each value type, in declaration order.
std::span<const ValueRow<LogLevel>> value_rows(LogLevel);
std::span<const ValueRow<MetricsArg>> value_rows(MetricsArg);
std::span<const ValueRow<RotorQjlArg>> value_rows(RotorQjlArg);
std::span<const ValueRow<PlanarFusedQkArg>> value_rows(PlanarFusedQkArg);
std::span<const ValueRow<FusedQkMode>> value_rows(FusedQkMode);
std::span<const ValueRow<SparseAttnMode>> value_rows(SparseAttnMode);
std::span<const ValueRow<TurboFlashMode>> value_rows(TurboFlashMode);
std::span<const ValueRow<PlanarFlashDecodeMode>> value_rows(PlanarFlashDecodeMode);
std::span<const ValueRow<DraftKindArg>> value_rows(DraftKindArg);
std::span<const ValueRow<PrefixIndexKindArg>> value_rows(PrefixIndexKindArg);

// The name users type for a value ("info", "auto", "eagle3").
template <class E>
std::string_view value_name(E value) {
  return value_rows(E{})[static_cast<size_t>(value)].name;
}

// The possible values that the parser matches and help lists.
template <class E>
std::vector<common::cli::PossibleValue> possible_values() {
  std::vector<common::cli::PossibleValue> out;
  for (const auto& row : value_rows(E{})) out.push_back({std::string(row.name), std::string(row.help)});
  return out;
}

}  // namespace tessel::cli

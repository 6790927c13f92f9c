/*
 * Ties each command-line enum value to its spelling and help text in constant tables. A caller
 * passes a value of an enum type to value_rows, and overload resolution picks the table for that
 * type. The on/off and on/off/auto enums draw theirs from two templates instead of separate lists.
 * Static assertions check the tables against their enums during compilation, so nothing has to be
 * initialised or verified at run time.
 */
#include "tessel/cli/value_types.h"

#include "common/enum_rows.h"

namespace tessel::cli {
namespace {

constexpr ValueRow<LogLevel> kLogLevels[] = {
    {LogLevel::Info, "info",
     "Info level on every module (the default); per-layer and per-token trace events stay off"},
    {LogLevel::Debug, "debug", "Debug level on tessel's own modules; per-token trace events stay off"},
    {LogLevel::Verbose, "verbose",
     "Trace level on tessel's own modules: per-token, per-call into MLX and per-layer events, for debugging "
     "single tokens, individual models or cache decisions"},
};
// Runs over the value member of the rows at compile time; a table that does not cover its enum
// stops the build, so a new enumerator and its row have to arrive together.
static_assert(common::rows_cover_enum(kLogLevels, &ValueRow<LogLevel>::value));

// The escapes spell the UTF-8 bytes of a dash. A hex escape swallows all hex digits that follow,
// so the space after it matters: a letter from a to f placed there would become part of the
// escape.
constexpr ValueRow<MetricsArg> kMetricsModes[] = {
    {MetricsArg::Off, "off",
     "No DB writes at all. The drainer task is never spawned and the SQLite file is never opened or created"},
    {MetricsArg::Events, "events", "Runtime `events` only \xE2\x80\x94 no bench `observations`"},
    {MetricsArg::Full, "full", "Everything (default)"},
};
static_assert(common::rows_cover_enum(kMetricsModes, &ValueRow<MetricsArg>::value));

// Gives one two-row table per enum type, which must have enumerators On and Off. Each type used
// needs its own assertion, because the template is checked only where it is instantiated.
template <class E>
constexpr ValueRow<E> kOnOff[] = {{E::On, "on", ""}, {E::Off, "off", ""}};
static_assert(common::rows_cover_enum(kOnOff<RotorQjlArg>, &ValueRow<RotorQjlArg>::value));
static_assert(common::rows_cover_enum(kOnOff<PlanarFusedQkArg>, &ValueRow<PlanarFusedQkArg>::value));

// The three-state form; a type without Auto does not compile here and belongs with kOnOff.
template <class E>
constexpr ValueRow<E> kOnOffAuto[] = {{E::On, "on", ""}, {E::Off, "off", ""}, {E::Auto, "auto", ""}};
static_assert(common::rows_cover_enum(kOnOffAuto<FusedQkMode>, &ValueRow<FusedQkMode>::value));
static_assert(common::rows_cover_enum(kOnOffAuto<SparseAttnMode>, &ValueRow<SparseAttnMode>::value));
static_assert(common::rows_cover_enum(kOnOffAuto<TurboFlashMode>, &ValueRow<TurboFlashMode>::value));
static_assert(common::rows_cover_enum(kOnOffAuto<PlanarFlashDecodeMode>,
                                       &ValueRow<PlanarFlashDecodeMode>::value));

constexpr ValueRow<DraftKindArg> kDraftKinds[] = {
    {DraftKindArg::Mtp, "mtp", "Multi-Token Prediction drafter"},
    {DraftKindArg::Dflash, "dflash", "Draft-Flash attention-based draft head"},
    {DraftKindArg::Eagle3, "eagle3", "EAGLE-3 speculative drafter"},
};
static_assert(common::rows_cover_enum(kDraftKinds, &ValueRow<DraftKindArg>::value));

constexpr ValueRow<PrefixIndexKindArg> kPrefixIndexKinds[] = {
    {PrefixIndexKindArg::Linear, "linear",
     "O(slots \xC3\x97 n_blocks) linear scan over cached prompt blocks, with results identical to the index "
     "before the radix tree existed (default)"},
    {PrefixIndexKindArg::Radix, "radix", "NVIDIA Dynamo positional radix tree"},
};
static_assert(common::rows_cover_enum(kPrefixIndexKinds, &ValueRow<PrefixIndexKindArg>::value));

}  // namespace

// The parameter is unnamed because its type alone selects the overload:
// value_rows(LogLevel::Debug) still yields all three rows. The tables have static storage, so the
// returned spans stay valid for the whole run.
std::span<const ValueRow<LogLevel>> value_rows(LogLevel) { return kLogLevels; }
std::span<const ValueRow<MetricsArg>> value_rows(MetricsArg) { return kMetricsModes; }
std::span<const ValueRow<RotorQjlArg>> value_rows(RotorQjlArg) { return kOnOff<RotorQjlArg>; }
std::span<const ValueRow<PlanarFusedQkArg>> value_rows(PlanarFusedQkArg) { return kOnOff<PlanarFusedQkArg>; }
std::span<const ValueRow<FusedQkMode>> value_rows(FusedQkMode) { return kOnOffAuto<FusedQkMode>; }
std::span<const ValueRow<SparseAttnMode>> value_rows(SparseAttnMode) { return kOnOffAuto<SparseAttnMode>; }
std::span<const ValueRow<TurboFlashMode>> value_rows(TurboFlashMode) { return kOnOffAuto<TurboFlashMode>; }
std::span<const ValueRow<PlanarFlashDecodeMode>> value_rows(PlanarFlashDecodeMode) {
  return kOnOffAuto<PlanarFlashDecodeMode>;
}
std::span<const ValueRow<DraftKindArg>> value_rows(DraftKindArg) { return kDraftKinds; }
std::span<const ValueRow<PrefixIndexKindArg>> value_rows(PrefixIndexKindArg) { return kPrefixIndexKinds; }

}  // namespace tessel::cli

#pragma once
// Schema migrations 001 to 004 of runs.db. The version of a file is PRAGMA user_version:
// 0 when new, then the number of the last migration applied.

#include <cstdint>

#include "tessel/metrics/schema.h"

namespace tessel::metrics {

inline constexpr uint32_t kSchemaVersion = 4;

// Applies, in order and each in its own transaction, the migrations above the file's
// version; returns how many this call applied. Migrations committed before a failure stay.
Result<uint32_t> run_pending(Connection& conn);

}  // namespace tessel::metrics

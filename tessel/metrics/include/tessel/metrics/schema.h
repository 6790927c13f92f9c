#pragma once
// The metrics database runs.db: opening a connection with the store's settings, and the one
// clock of the store, whose text goes into every timestamp column.

#include <chrono>
#include <filesystem>
#include <string>

#include "common/sqlite.h"
#include "tessel/metrics/error.h"

namespace tessel::metrics {

// One open SQLite handle, used by one thread at a time; each component opens its own.
using Connection = common::sqlite::Connection;

namespace schema {

// Opens (creating when missing) the database file read-write, with URI names and no
// connection mutex, and sets WAL, synchronous NORMAL, foreign keys and a 5000 ms busy
// timeout. Creates no folder.
Result<Connection> open(const std::filesystem::path& path);

}  // namespace schema

// The UTC time of a moment as YYYY-MM-DDTHH:MM:SSZ (whole seconds, fraction dropped), so
// that text order is time order. A moment before 1970 fails with a Schema error.
Result<std::string> iso8601_at(std::chrono::system_clock::time_point moment);

// iso8601_at of the wall clock.
Result<std::string> now_iso8601();

}  // namespace tessel::metrics

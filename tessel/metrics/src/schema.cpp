#include "tessel/metrics/schema.h"

#include <cstdio>
#include <thread>

#include "civil_date.h"

namespace tessel::metrics {
namespace schema {

Result<Connection> open(const std::filesystem::path& path) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  constexpr auto kBusyWait = std::chrono::milliseconds(5000);
  Connection conn = TRY(Connection::open(path.native(), kFlags));
  // Switching a new file to WAL needs the file to itself; two openers of one new file can
  // find each other holding it, which SQLite reports at once as busy without waiting. The
  // batch is retried within the busy timeout, so that an opener waits as for any lock.
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    auto applied = conn.exec(
        "PRAGMA journal_mode = WAL;\n"
        "PRAGMA synchronous  = NORMAL;\n"
        "PRAGMA foreign_keys = ON;\n"
        "PRAGMA busy_timeout = 5000;");
    if (applied.ok()) return conn;
    if ((applied.error().code & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return common::fail(std::move(applied).error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace schema

Result<std::string> iso8601_at(std::chrono::system_clock::time_point moment) {
  const auto since_epoch = moment.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero())
    return common::fail(Error::schema("system clock error: time is before the Unix epoch"));
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const int64_t days = seconds / 86400;
  const int64_t second_of_day = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(date.year), date.month,
                date.day, static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60));
  return std::string(buf);
}

Result<std::string> now_iso8601() { return iso8601_at(std::chrono::system_clock::now()); }

}  // namespace tessel::metrics

#pragma once
// The run recorder: the one writer of benchmark observations. A run is validated, its prompt
// found or registered, and one observation row written per valued metric, all in one
// transaction, so a run is stored whole or not at all.

#include <cstdint>
#include <string>
#include <vector>

#include "common/random.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/schema.h"

namespace tessel::metrics {

struct RecordOutcome {
  std::string run_id;                     // given to every row of the run
  std::vector<int64_t> observation_ids;   // in the order of the record's metrics
  int64_t prompt_id = 0;
  std::vector<std::string> skipped_metrics;  // entries without a value (or NaN), in record order
};

// inserted_by of the command-line tool and of the server: "{tool}@{version}".
std::string inserted_by_for(std::string_view tool);

class Recorder {
 public:
  // The connection is borrowed, already opened and migrated by the maker.
  Recorder(Connection& conn, std::string inserted_by, bool allow_legacy)
      : conn_(conn), inserted_by_(std::move(inserted_by)), allow_legacy_(allow_legacy) {}

  // The recorder of the command-line tool ("tessel-cli@version", legacy records refused).
  static Recorder for_cli(Connection& conn) { return Recorder(conn, inserted_by_for("tessel-cli"), false); }
  // The recorder of the server's metrics drainer ("tessel-server@version").
  static Recorder for_server(Connection& conn) { return Recorder(conn, inserted_by_for("tessel-server"), false); }

  // Validates, then writes the run under a fresh run id: backend, weight_quant and kv_quant
  // in their canonical forms, ts_utc in UTC. On any failure nothing of the run stays:
  // neither observation rows nor a prompt it registered.
  Result<RecordOutcome> record_run(const RunRecord& record);

 private:
  Connection& conn_;
  std::string inserted_by_;
  bool allow_legacy_;
};

// The run id of a run written at `now` (an now_iso8601 text): its fourteen digits, "-",
// then six lower-case hexadecimal digits of a fresh version-4 UUID.
std::string make_run_id(std::string_view now);

// The 32 lower-case hexadecimal digits of a new random version-4 UUID.
using common::uuid_v4_hex;

}  // namespace tessel::metrics

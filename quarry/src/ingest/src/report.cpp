/*
 * Turns the counters of one ingest pass into a single line of text, and gives the wall-clock time
 * in milliseconds since the Unix epoch.
 */
#include <chrono>

#include "quarry/extract/readers.h"
#include "quarry/ingest/ingest.h"

namespace quarry {

std::string IngestReport::summary() const {
  std::string out = std::to_string(indexed) + " indexed, " + std::to_string(pending) + " pending, " +
                    std::to_string(evicted) + " evicted, " + std::to_string(errors) + " errors, " +
                    std::to_string(removed) + " removed, " + std::to_string(unchanged) + " unchanged, " +
                    std::to_string(chunks_embedded) + " chunks embedded, " + std::to_string(orphans_pruned) +
                    " orphan embeddings pruned";
  // The eight counts above appear even when zero. The clauses from here on are added only for a
  // nonzero count, so an uneventful pass gives one plain line.
  if (refused_removals != 0)
    out += "; REFUSED " + std::to_string(refused_removals) + " suspicious removal(s) — see log";
  // The division is whole-number: a cap of 2097152 bytes reads as 2 MiB.
  if (text_cut != 0)
    out += "; " + std::to_string(text_cut) + " file(s) indexed only in part, their text being longer than " +
           std::to_string(kTextCapBytes / (1024 * 1024)) + " MiB";
  if (files_to_go != 0) out += "; yielded with " + std::to_string(files_to_go) + " file(s) to go";
  return out;
}

int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quarry

#pragma once
// Enrichment: the language model reads each indexed document once (its text and, for PDFs and
// pictures, page images) and gives a title, a document type, a summary, typed facts and tags,
// which the index stores for searches, fact queries and listings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/index/index_db.h"
#include "quarry/ingest/ingest.h"
#include "quarry/llm/llm_client.h"

namespace quarry {

// Why a pass ended before it had tried every pending document (the pause file aside, which
// sets `yielded`).
enum class EnrichStop : uint8_t {
  None,
  Interrupted,       // the caller had more urgent work (new files to index)
  Bounded,           // the batch or the time budget was used up
  ModelUnreachable,  // nothing answers at the endpoint
  ModelFailing,      // several documents in a row failed
  Waiting,           // the endpoint failed lately; not asked again yet
};

struct EnrichReport {
  uint64_t enriched = 0;
  uint64_t failed = 0;
  bool yielded = false;  // stopped early because the pause file was fresh
  EnrichStop stop = EnrichStop::None;
  std::string stop_reason;  // for ModelUnreachable and ModelFailing: the endpoint and the error
  uint64_t left = 0;        // pending documents not tried in this pass that could have been
  uint64_t deferred = 0;    // pending documents waiting out their back-off

  // "{enriched} enriched, {failed} failed", plus ", yielded early".
  std::string summary() const;
  // True when the model could not enrich anything and said why (for a non-zero exit).
  bool nothing_could_be_enriched() const;
};

inline constexpr uint32_t kNoEnrichLimit = 4294967295u;
inline constexpr size_t kEnrichTextChars = 16'000;
inline constexpr uint32_t kEnrichRenderDpi = 150;

// Bounds on what one reply may put in the index.
inline constexpr size_t kEnrichMaxFacts = 200;
inline constexpr size_t kEnrichMaxTags = 16;
inline constexpr size_t kEnrichKeyChars = 100;
inline constexpr size_t kEnrichValueChars = 1000;
inline constexpr size_t kEnrichTagChars = 64;
inline constexpr size_t kEnrichTitleChars = 300;
inline constexpr size_t kEnrichDocTypeChars = 64;
inline constexpr size_t kEnrichSummaryChars = 4000;

// How much one pass may do.
struct EnrichBounds {
  uint32_t batch = kNoEnrichLimit;  // documents tried at most
  std::optional<std::chrono::milliseconds> budget;  // no new document once this much time has passed
  // A request still running when the pass has run this long is cut; its document stays pending
  // and is not held against the model. For a caller that must return (scan), where `budget`
  // alone would wait out a stalled request's whole time-out.
  std::optional<std::chrono::milliseconds> deadline;
  uint32_t failures_in_a_row = 3;  // the pass stops after this many failed documents in a row
};

// When to ask the model again, kept by a long-lived caller (the watch) from pass to pass: a
// document that keeps failing waits longer each time, and after the endpoint failed no pass
// asks it again for a while. A document changed on disk gets a new id and a clean slate.
class EnrichBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EnrichBackoff(std::function<Clock::time_point()> clock = Clock::now) : clock_(std::move(clock)) {}

  Clock::time_point now() const { return clock_(); }
  bool document_due(int64_t document_id) const;
  void document_failed(int64_t document_id);
  void document_enriched(int64_t document_id);
  bool endpoint_due() const;
  void endpoint_failed();
  // The earliest time something waiting becomes due, if anything waits.
  std::optional<Clock::time_point> next_due() const;
  // Whether this stop reason was already reported last time (a repeat is logged quietly).
  bool repeats(const std::string& reason);

 private:
  struct Wait {
    uint32_t failures = 0;
    Clock::time_point until{};
  };
  std::function<Clock::time_point()> clock_;
  std::map<int64_t, Wait> documents_;
  Wait endpoint_;
  std::string last_reason_;
};

// What a pass may swap for tests or its caller: the OCR helper's loader (only ensure_sidecar is
// used), the limits of each model request (with limits.interrupted, a request in flight ends
// as soon as the caller has more urgent work), the pass's bounds and the back-off memory.
struct EnrichTools {
  const ToolLoaders* loaders = &default_tool_loaders();
  LlmLimits limits;
  EnrichBounds bounds;
  EnrichBackoff* backoff = nullptr;
  // Called once the endpoint answered, before the first document is sent: how many documents
  // this pass means to send and where.
  std::function<void(size_t batch, const std::string& endpoint)> on_start;
};

// One pass over the indexed documents without an enrichment (every indexed document with
// `force`), newest first, at most `limit`. Before the first document the endpoint is probed;
// documents fail one by one (logged and counted); when the endpoint stops answering, or
// several documents in a row fail, the pass ends with one warning naming the endpoint and the
// reason (report.stop). The pass itself fails only when it cannot start or the OCR helper
// cannot be prepared. With a pause file, the pass stops before the next document while that
// file is fresh.
Result<EnrichReport> enrich_pending(IndexDb& db, const Config& config, bool force, uint32_t limit,
                                    const std::optional<std::filesystem::path>& pause_file,
                                    const EnrichTools& tools = {});

// The record stored for one model reply; fails when "doc_type" or "summary" is not a string.
// Values the schema does not allow and whatever exceeds the bounds above are dropped (texts
// are cut); `dropped` receives a note of it, empty when nothing was dropped.
Result<EnrichmentRecord> enrichment_record(const nlohmann::json& reply, std::string* dropped = nullptr);

// The text sent for a document: its non-summary chunks, each followed by a blank line, cut to
// kEnrichTextChars characters.
std::string enrichment_text(const std::vector<ChunkRow>& chunks);

}  // namespace quarry

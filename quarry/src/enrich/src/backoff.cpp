/*
 * Keeps the waiting times between enrichment attempts, for single documents and for the endpoint.
 * Failures lengthen a wait, and one enriched document clears its own wait and the endpoint's.
 */
#include <algorithm>

#include "quarry/enrich/enrich.h"

namespace quarry {
namespace {

using std::chrono::minutes;

// A document's first failure makes it wait a few minutes, each further one twice as long.
constexpr minutes kDocumentFirstWait{5};
constexpr minutes kDocumentLongestWait{24 * 60};
// An endpoint that failed is asked again after a minute, then less and less often.
constexpr minutes kEndpointFirstWait{1};
constexpr minutes kEndpointLongestWait{30};

// For documents the waits are 5, 10, 20 minutes and so on; the ninth is 1280 and the tenth, 2560,
// is cut to 1440. Doubling stops at the limit, so a large count cannot overflow.
EnrichBackoff::Clock::duration wait_after(uint32_t failures, minutes first, minutes longest) {
  minutes wait = first;
  for (uint32_t i = 1; i < failures && wait < longest; ++i) wait *= 2;
  return std::min(wait, longest);
}

}  // namespace

bool EnrichBackoff::document_due(int64_t document_id) const {
  auto it = documents_.find(document_id);
  return it == documents_.end() || clock_() >= it->second.until;
}

void EnrichBackoff::document_failed(int64_t document_id) {
  Wait& w = documents_[document_id];
  ++w.failures;
  w.until = clock_() + wait_after(w.failures, kDocumentFirstWait, kDocumentLongestWait);
}

void EnrichBackoff::document_enriched(int64_t document_id) {
  documents_.erase(document_id);
  // A success proves the endpoint works, so its failure count restarts too.
  endpoint_ = {};
  last_reason_.clear();
}

bool EnrichBackoff::endpoint_due() const { return clock_() >= endpoint_.until; }

void EnrichBackoff::endpoint_failed() {
  ++endpoint_.failures;
  endpoint_.until = clock_() + wait_after(endpoint_.failures, kEndpointFirstWait, kEndpointLongestWait);
}

std::optional<EnrichBackoff::Clock::time_point> EnrichBackoff::next_due() const {
  const auto now = clock_();
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    // Times already past are skipped: they no longer hold anything back.
    if (t > now && (!next || t < *next)) next = t;
  };
  consider(endpoint_.until);
  for (const auto& [id, w] : documents_) consider(w.until);
  return next;
}

bool EnrichBackoff::repeats(const std::string& reason) {
  const bool same = reason == last_reason_;
  last_reason_ = reason;
  return same;
}

}  // namespace quarry

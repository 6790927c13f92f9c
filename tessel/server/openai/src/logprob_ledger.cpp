/*
 * Holds log-probability entries in arrival order until the text they start in has been delivered.
 */
#include "tessel/server/openai/logprob_ledger.h"

namespace tessel::server::openai {

void LogprobLedger::add(engine::ChatLogprobContent entry, size_t start) { held_.push_back({std::move(entry), start}); }

// With 5 delivered, an entry starting at 4 goes out and one at 5 waits, or is dropped on the final
// cut.
std::vector<engine::ChatLogprobContent> LogprobLedger::take(size_t delivered, bool final_cut) {
  std::vector<engine::ChatLogprobContent> out;
  while (!held_.empty() && held_.front().start < delivered) {
    out.push_back(std::move(held_.front().entry));
    held_.pop_front();
  }
  if (final_cut) held_.clear();
  return out;
}

}  // namespace tessel::server::openai

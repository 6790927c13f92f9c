#pragma once
// Keeps each content token's log-probability entry next to the text it stands for while the
// stop-string matcher holds that text back: an entry leaves with the first text of its token
// the client receives, and an entry whose text lies wholly past a stop string never leaves. A
// token with no text of its own (one that ends inside a character) leaves with the text after
// it. Offsets count the bytes of answer text offered to the matcher.

#include <cstddef>
#include <deque>
#include <vector>

#include "tessel/server/engine/logprobs.h"

namespace tessel::server::openai {

class LogprobLedger {
 public:
  // The entry of a token whose text starts at `start`.
  void add(engine::ChatLogprobContent entry, size_t start);
  // The entries of every token of which the client now has text: all that start before
  // `delivered`, oldest first. With `final_cut`, those after it are dropped for good.
  std::vector<engine::ChatLogprobContent> take(size_t delivered, bool final_cut = false);

 private:
  struct Held {
    engine::ChatLogprobContent entry;
    size_t start = 0;
  };
  std::deque<Held> held_;
};

}  // namespace tessel::server::openai

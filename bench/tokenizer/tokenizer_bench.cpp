// Encoding speed of the published Qwen3 and Gemma 3 tokenizers on 1 MB of mixed English prose
// and code. Prints one line per tokenizer: tokens, seconds, tokens per second (cold and warm).
//
//   build/bench/tokenizer/tokenizer_bench [cache folder]

#include <chrono>
#include <cstdio>
#include <string>

#include "tessel/tokenizer/tokenizer.h"
#include "testkit/real_tokenizers.h"

namespace {

// Repeats a prose passage, adds the code sample on every third round starting with the first, and
// ends each round with a numbered line. The counter keeps rounds from being byte-identical, and
// the escaped UTF-8 puts two-byte and three-byte characters into the input.
std::string mixed_text(size_t bytes) {
  const char* prose =
      "The committee met on Tuesday to review the quarterly figures, which showed a modest rise in "
      "revenue (3.4%) despite higher costs. Members asked whether the new warehouse in Lyon would "
      "open before the 15th of March; the answer, for now, is \"probably not\". ";
  const char* code =
      "def merge_ranges(ranges: list[tuple[int, int]]) -> list[tuple[int, int]]:\n"
      "    ranges.sort()\n"
      "    out = []\n"
      "    for start, end in ranges:\n"
      "        if out and start <= out[-1][1]:\n"
      "            out[-1] = (out[-1][0], max(out[-1][1], end))\n"
      "        else:\n"
      "            out.append((start, end))\n"
      "    return out\n\n";
  std::string text;
  // The loop tests the size only between rounds, so the last one can overshoot; a round is well
  // under 1024 bytes, so the string never reallocates while growing.
  text.reserve(bytes + 1024);
  for (int i = 0; text.size() < bytes; ++i) {
    text += prose;
    if (i % 3 == 0) text += code;
    text += "Item #" + std::to_string(i) + ": caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 ok.\n";
  }
  text.resize(bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Done before the first directory lookup; the final 1 replaces a value already in the
  // environment.
  if (argc > 1) setenv("BRAMBLE_TOKENIZER_CACHE", argv[1], 1);
  const std::string text = mixed_text(1 << 20);
  for (const char* name : {"qwen3", "gemma3"}) {
    auto dir = testkit::real_tokenizer_dir(name);
    // A tokenizer that is not found is only skipped and the exit status stays 0, while a failed
    // load or encode ends the run with 1.
    if (!dir) {
      std::printf("%-7s skipped: %s\n", name, testkit::kRealTokenizerMissing);
      continue;
    }
    auto tok = tessel::tokenizer::Tokenizer::from_file(*dir / "tokenizer.json");
    if (!tok.ok()) {
      std::printf("%-7s failed to load: %s\n", name, tok.error().message.c_str());
      return 1;
    }
    // Both passes encode the same text with the same tokenizer object, so the second meets
    // whatever state the first left in it. Loading is outside the timed span.
    for (const char* pass : {"cold", "warm"}) {
      auto start = std::chrono::steady_clock::now();
      auto ids = (*tok)->encode(text);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ids.ok()) {
        std::printf("%-7s encode failed: %s\n", name, ids.error().message.c_str());
        return 1;
      }
      std::printf("%-7s %s  %zu bytes  %zu tokens  %.3f s  %.0f tokens/s\n", name, pass, text.size(), ids->size(), secs,
                  static_cast<double>(ids->size()) / secs);
    }
  }
  return 0;
}

// The published Qwen3 tokenizer on any text, and on any sequence of ids. Does nothing when
// `./x setup` has not fetched the tokenizer files.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "tessel/tokenizer/tokenizer.h"
#include "testkit/real_tokenizers.h"

namespace {
std::shared_ptr<const tessel::tokenizer::Tokenizer> qwen3;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (auto dir = testkit::real_tokenizer_dir("qwen3")) {
    auto loaded = tessel::tokenizer::Tokenizer::from_file(*dir / "tokenizer.json");
    if (loaded.ok()) qwen3 = *loaded;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!qwen3) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ids = qwen3->encode(text);
  if (ids.ok()) (void)qwen3->decode(*ids, false);
  std::vector<uint32_t> raw(size / 4);
  if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * 4);
  (void)qwen3->decode(raw, true);
  (void)qwen3->decode(raw, false);
  return 0;
}

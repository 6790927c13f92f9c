// Strict JSON reading of one object with many keys: parse, duplicate-key check and conversion
// must stay linear in the number of members (request bodies may carry megabytes of keys).
//   json strict keys=80000 ms=...

#include <cstdio>
#include <string>

#include "common/json_strict.h"
#include "common/median_time.h"

int main() {
  for (size_t keys : {5000, 20000, 80000}) {
    std::string text = "{";
    for (size_t i = 0; i < keys; ++i) {
      if (i > 0) text += ',';
      text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
    }
    text += '}';
    bool ok = true;
    double seconds = bench::median_seconds(5, [&] {
      ok = common::json::parse_ordered(text, common::json::DuplicateKeys::Reject).ok() && ok;
    });
    std::printf("json strict keys=%zu ms=%.1f bytes=%zu%s\n", keys, seconds * 1e3, text.size(), ok ? "" : " FAILED");
  }
  return 0;
}

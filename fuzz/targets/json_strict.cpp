// The strict JSON reader behind every MCP message: any text gives a tree or a positioned error,
// and what it accepts converts and writes back out.

#include <cstdint>
#include <string_view>

#include "common/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = common::json::parse_tree(text);
  if (!tree.ok()) {
    (void)tree.error().text_with_path();
    return 0;
  }
  // Strings were checked as UTF-8 on the way in, so writing them out cannot fail.
  (void)common::json::to_ordered_json(*tree).dump();
  auto rejecting = common::json::parse_ordered(text, common::json::DuplicateKeys::Reject);
  if (!rejecting.ok()) (void)rejecting.error().text();
  return 0;
}

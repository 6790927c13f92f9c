// A safetensors container's header: every view of an accepted header lies inside the input.

#include <cstdint>
#include <span>
#include <string_view>

#include "tessel/loader/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessel::loader::ShardHeader;
  std::span<const uint8_t> file(data, size);
  auto header = ShardHeader::parse(file);
  if (header.ok()) {
    volatile uint8_t sink = 0;
    for (auto name : header->names()) {
      auto view = header->find(name);
      // Reading the first and last byte lets an address sanitizer catch a view that leaves the
      // input; volatile keeps the reads from being optimised away.
      if (view && !view->data.empty()) sink = sink + view->data.front() + view->data.back();
    }
    (void)header->metadata().size();
  }
  // The JSON starts after 8 bytes of length; without this check size - 8 would wrap for shorter
  // input.
  if (size >= 8) {
    std::string_view json(reinterpret_cast<const char*>(data) + 8, size - 8);
    auto length = ShardHeader::header_length(file);
    if (length.ok()) (void)ShardHeader::parse_json(json, *length);
  }
  return 0;
}

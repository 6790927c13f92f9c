// The chunker on any text and any sizes the configuration allows: the first 8 bytes give the
// target and overlap sizes, the rest is the document (made valid UTF-8 as the readers do).

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/chunk/chunker.h"
#include "quarry/extract/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t target = 0, overlap = 0;
  std::memcpy(&target, data, 4);
  std::memcpy(&overlap, data + 4, 4);
  std::string text = quarry::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8));
  (void)quarry::chunk::chunk_text(text, target, overlap);
  std::vector<std::string> pages;
  size_t start = 0;
  for (size_t at; (at = text.find('\f', start)) != std::string::npos; start = at + 1) pages.push_back(text.substr(start, at - start));
  pages.push_back(text.substr(start));
  (void)quarry::chunk::chunk_pages(pages, target % 4096, overlap % 4096);
  return 0;
}

// A KV block file: the reader checks it against its own model id and cache type, then
// rebuilds every layer; whatever the bytes, it answers with caches or an error. A hostile file
// carries a valid CRC, so the input's CRC is put right first: mutations then reach the layer
// rebuild instead of stopping at the checksum.

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "common/safetensors.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-ssd/block_io.h"

namespace {

uint32_t crc32c(std::span<const uint8_t> bytes) {
  uint32_t crc = ~0u;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

// Rewrites the 8 digits after "crc32c":" in the header with the data area's CRC.
void fix_crc(std::vector<uint8_t>& file) {
  if (file.size() < 8) return;
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n |= static_cast<uint64_t>(file[i]) << (8 * i);
  if (n > file.size() - 8) return;
  const std::string_view header(reinterpret_cast<const char*>(file.data()) + 8, n);
  constexpr std::string_view kKey = "\"crc32c\":\"";
  const size_t at = header.find(kKey);
  if (at == std::string_view::npos || at + kKey.size() + 8 > header.size()) return;
  std::array<char, 9> digits{};
  std::snprintf(digits.data(), digits.size(), "%08x", crc32c(std::span(file).subspan(8 + n)));
  for (size_t i = 0; i < 8; ++i) file[8 + at + kKey.size() + i] = static_cast<uint8_t>(digits[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  fix_crc(file);
  std::string model_id = "m";
  tessel::kv_quant::KvQuant quant;
  // Expect what the file says it is, so that the layers are read.
  if (auto header = common::safetensors::Header::parse(file); header.ok()) {
    const auto& meta = header.value().metadata();
    if (auto it = meta.find("model_id"); it != meta.end()) model_id = it->second;
    if (auto it = meta.find("kv_quant"); it != meta.end())
      if (auto parsed = tessel::kv_quant::kv_quant_from_str(it->second); parsed.ok()) quant = parsed.value();
  }
  (void)tessel::kv_ssd::KvBlockReader::seq_len(file);
  auto reader = tessel::kv_ssd::KvBlockReader::from_bytes(std::move(file), model_id, quant);
  if (reader.ok()) (void)reader.value().hydrate(quant, tessel::mlx::Device::Cpu);
  return 0;
}

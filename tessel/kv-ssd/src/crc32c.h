#pragma once
// CRC-32C (Castagnoli), the checksum a block file carries over its data area.

#include <cstdint>
#include <span>

namespace tessel::kv_ssd {

// Continues a CRC over more bytes: crc32c_extend(crc32c_extend(0, a), b) is the CRC of a then b.
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace tessel::kv_ssd

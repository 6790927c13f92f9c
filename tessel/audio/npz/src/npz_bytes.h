#pragma once
// Little-endian integers of the archive; callers check that the bytes are there.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::audio::npz_bytes {

inline uint16_t u16_le(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t u32_le(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
inline uint64_t u64_le(std::span<const uint8_t> b, size_t at) {
  return uint64_t(u32_le(b, at)) | (uint64_t(u32_le(b, at + 4)) << 32);
}

// Whether `size` bytes from `offset` lie inside a buffer of `length` bytes, without overflow.
inline bool fits(uint64_t offset, uint64_t size, uint64_t length) { return offset <= length && length - offset >= size; }

}  // namespace tessel::audio::npz_bytes

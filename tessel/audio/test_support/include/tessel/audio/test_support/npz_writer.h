#pragma once
// Writers of .npy members and ZIP archives for tests, fixtures and benchmarks: stored or
// deflated members, any method number, ZIP64 records and extra fields, an archive comment.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessel::audio::test_support {

// A version 1.0 .npy member: the header dictionary text as given (padded to 64-byte alignment
// with spaces and a newline), then the data bytes.
std::vector<uint8_t> npy_member(const std::string& header_dict, std::span<const uint8_t> data);
// The usual header: {'descr': '<descr>', 'fortran_order': False, 'shape': (<shape>), }.
std::vector<uint8_t> npy_member(const std::string& descr, const std::vector<int64_t>& shape,
                                std::span<const uint8_t> data);
std::vector<uint8_t> npy_f32(const std::vector<int64_t>& shape, std::span<const float> values);
std::vector<uint8_t> npy_f16(const std::vector<int64_t>& shape, std::span<const float> values);

struct ZipMember {
  std::string name;
  std::vector<uint8_t> data;  // uncompressed
  uint16_t method = 0;        // 0 stored, 8 deflated; any other number stores the bytes under it
};

struct ZipOptions {
  // The end record says 0xFFFF entries and 0xFFFFFFFF offset; the ZIP64 end record and locator
  // hold the real values, and each directory entry moves its sizes and offset into the extra
  // field.
  bool zip64 = false;
  std::string comment;
};

std::vector<uint8_t> write_zip(const std::vector<ZipMember>& members, const ZipOptions& options = {});

}  // namespace tessel::audio::test_support

/*
 * Writes NumPy arrays and the ZIP archives that hold them, byte by byte into vectors. The array
 * functions put a padded text header in front of the raw values, and the result can be used as the
 * data of a ZIP member. The archive writer appends each member to the output while it collects the
 * matching directory entries in a second buffer, which it adds after the last member. The integer
 * helpers write little-endian, as both formats need.
 */
#include "tessel/audio/test_support/npz_writer.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "common/half.h"

namespace tessel::audio::test_support {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v));
  put16(out, uint16_t(v >> 16));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, uint32_t(v));
  put32(out, uint32_t(v >> 32));
}
void put_bytes(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

std::vector<uint8_t> deflate_raw(std::span<const uint8_t> in) {
  z_stream zs{};
  // Negative window bits select a raw deflate stream without the zlib header and checksum, which
  // is the form ZIP stores for method 8.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take all
  // the input and end the stream.
  std::vector<uint8_t> out(deflateBound(&zs, uLong(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::vector<uint8_t> npy_member(const std::string& header_dict, std::span<const uint8_t> data) {
  // Spaces pad the header so that the array data starts at a multiple of 64. The 10 counts the
  // magic, version and length bytes, the 1 the closing newline. A 60-character dictionary gets 57
  // spaces, and 10 + 117 + 1 = 128.
  std::string header = header_dict;
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  // Format version 1.0 holds the header length in 16 bits, so a header has to stay below 65536
  // bytes.
  put16(out, uint16_t(header.size()));
  put_bytes(out, header);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> npy_member(const std::string& descr, const std::vector<int64_t>& shape,
                                std::span<const uint8_t> data) {
  std::string dims;
  for (int64_t d : shape) dims += std::to_string(d) + ", ";
  // Two or more dimensions lose the trailing comma and space: "2, 3, " becomes "2, 3". A single
  // one loses only the space, because Python reads (5,) as a tuple but (5) as a number. An empty
  // shape stays ().
  if (shape.size() > 1) dims.resize(dims.size() - 2);
  else if (shape.size() == 1) dims.resize(dims.size() - 1);
  return npy_member("{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }", data);
}

std::vector<uint8_t> npy_f32(const std::vector<int64_t>& shape, std::span<const float> values) {
  // The values are copied as they lie in memory, which agrees with '<f4' on a little-endian host.
  // The product of the shape has to equal the number of values; it is not checked here.
  return npy_member("<f4", shape, {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4});
}

std::vector<uint8_t> npy_f16(const std::vector<int64_t>& shape, std::span<const float> values) {
  std::vector<uint16_t> halves(values.size());
  for (size_t i = 0; i < values.size(); ++i) halves[i] = common::f32_to_f16(values[i]);
  // The span points into the local vector, which is fine because npy_member copies the bytes
  // before returning.
  return npy_member("<f2", shape, {reinterpret_cast<const uint8_t*>(halves.data()), halves.size() * 2});
}

std::vector<uint8_t> write_zip(const std::vector<ZipMember>& members, const ZipOptions& options) {
  std::vector<uint8_t> out, directory;
  for (const ZipMember& m : members) {
    // Only method 8 is compressed; data of any other method goes in unchanged under the number
    // given.
    const std::vector<uint8_t> payload = m.method == 8 ? deflate_raw(m.data) : m.data;
    // ZIP takes the checksum over the uncompressed data, whatever the method.
    const uint32_t crc = uint32_t(crc32(0, m.data.data(), uInt(m.data.size())));
    // Taken before the local header is written, since the directory entry must point at the
    // header's first byte.
    const uint64_t local_offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, m.method);
    put32(out, 0);
    put32(out, crc);
    // The payload is already complete, so the local header can carry the final sizes. These stay
    // 32-bit even with zip64 set.
    put32(out, uint32_t(payload.size()));
    put32(out, uint32_t(m.data.size()));
    put16(out, uint16_t(m.name.size()));
    put16(out, 0);
    put_bytes(out, m.name);
    out.insert(out.end(), payload.begin(), payload.end());

    std::vector<uint8_t> extra;
    if (options.zip64) {
      put16(extra, 0x0001);
      // Three 64-bit values follow, in the order the format fixes: uncompressed size, compressed
      // size, offset.
      put16(extra, 24);
      put64(extra, m.data.size());
      put64(extra, payload.size());
      put64(extra, local_offset);
    }
    put32(directory, 0x02014b50);
    put16(directory, 45);
    put16(directory, 45);
    put16(directory, 0);
    put16(directory, m.method);
    put32(directory, 0);
    put32(directory, crc);
    // All ones in a 32-bit field tells the reader to take the value from the zip64 extra field.
    // The option forces this for small archives as well, so that path can be exercised without
    // gigabytes of data.
    put32(directory, options.zip64 ? 0xFFFFFFFF : uint32_t(payload.size()));
    put32(directory, options.zip64 ? 0xFFFFFFFF : uint32_t(m.data.size()));
    put16(directory, uint16_t(m.name.size()));
    put16(directory, uint16_t(extra.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, options.zip64 ? 0xFFFFFFFF : uint32_t(local_offset));
    put_bytes(directory, m.name);
    directory.insert(directory.end(), extra.begin(), extra.end());
  }
  // Both end records refer to this position, so it is read before the directory is appended.
  const uint64_t cd_offset = out.size();
  out.insert(out.end(), directory.begin(), directory.end());
  if (options.zip64) {
    const uint64_t record = out.size();
    put32(out, 0x06064b50);
    // Size of the rest of this record, without its first 12 bytes: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, directory.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator leads back to the zip64 end record; readers find the locator itself right in
    // front of the ordinary end record.
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64 ? 0xFFFF : uint16_t(members.size()));
  put16(out, options.zip64 ? 0xFFFF : uint16_t(members.size()));
  put32(out, uint32_t(directory.size()));
  put32(out, options.zip64 ? 0xFFFFFFFF : uint32_t(cd_offset));
  // The comment ends the archive, and its length lets a reader that searches backwards confirm the
  // end record.
  put16(out, uint16_t(options.comment.size()));
  put_bytes(out, options.comment);
  return out;
}

}  // namespace tessel::audio::test_support

// The archive walk: the end record (and ZIP64 records), the central directory, each member's
// payload through its local header, stored or raw-DEFLATE. Sizes and offsets from the file are
// checked against its length before any read.

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/lazy_log.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "npz_bytes.h"
#include "tessel/audio/npz.h"

namespace tessel::audio {
namespace {

using npz_bytes::fits;
using npz_bytes::u16_le;
using npz_bytes::u32_le;
using npz_bytes::u64_le;

// Passed as the target of the log calls in this file.
constexpr const char* kTarget = "tessel_audio::npz";
constexpr uint32_t kEocdSignature = 0x06054b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kEocd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// A 32-bit size or offset with all bits set means that the real value is held in a ZIP64
// structure. It is also compared with the widened 64-bit fields of a directory entry.
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr size_t kInflateChunk = 64 * 1024;

std::string hex(uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

// A 32-bit value as 0x and eight hex digits.
std::string hex8(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

// Filled from the 22-byte end record first. If either value there is a marker, both are replaced
// together by those of the ZIP64 record.
struct DirectoryStart {
  uint64_t total_entries = 0;
  uint64_t cd_offset = 0;
};

// Searches backwards, because an archive comment of unknown length may follow the record, and the
// match nearest the end wins. The window of 65558 bytes covers the 22-byte record and the longest
// comment, 65535 bytes.
std::optional<size_t> find_end_record(std::span<const uint8_t> bytes) {
  if (bytes.size() < 22) return std::nullopt;
  const size_t highest = bytes.size() - 22;
  const size_t lowest = bytes.size() > 65558 ? bytes.size() - 65558 : 0;
  // The test runs before the decrement, so the body sees highest down to lowest, and an unsigned
  // index can still reach 0. For a 22-byte file, at starts as 1, the body runs once with 0, and
  // the loop ends.
  for (size_t at = highest + 1; at-- > lowest;)
    if (u32_le(bytes, at) == kEocdSignature) return at;
  return std::nullopt;
}

// The locator is expected in the 20 bytes directly before the end record. Its field at offset 8
// gives the position of the ZIP64 record, where the entry count is at offset 32 and the directory
// offset at 48.
NpzResult<DirectoryStart> read_eocd64(std::span<const uint8_t> bytes, size_t eocd) {
  if (eocd < 20) return common::fail(NpzError::zip("ZIP64 EOCD locator: not enough space before EOCD"));
  const size_t locator = eocd - 20;
  if (uint32_t sig = u32_le(bytes, locator); sig != kLocatorSignature)
    return common::fail(NpzError::zip("expected ZIP64 EOCD locator at " + hex(locator) + ", got " + hex8(sig)));
  const uint64_t record = u64_le(bytes, locator + 8);
  // The offset is any 64-bit number the file cares to hold, so it is checked before it is narrowed
  // to size_t and used as an index.
  if (!fits(record, 56, bytes.size()))
    return common::fail(NpzError::zip("ZIP64 EOCD64 at " + hex(record) + ": truncated"));
  if (uint32_t sig = u32_le(bytes, size_t(record)); sig != kEocd64Signature)
    return common::fail(NpzError::zip("expected ZIP64 EOCD64 at " + hex(record) + ", got " + hex8(sig)));
  DirectoryStart start{u64_le(bytes, size_t(record) + 32), u64_le(bytes, size_t(record) + 48)};
  COMMON_LOG(common::LogLevel::Debug, kTarget, "ZIP64 EOCD64 read",
             {common::LogField::number("eocd64_offset", record),
              common::LogField::number("total_entries", start.total_entries),
              common::LogField::number("cd_offset", start.cd_offset)});
  return start;
}

// Sizes and offset are 64 bits wide so that ZIP64 values can replace the 32-bit ones in place.
// parse_npz fills it by position, so the order of the fields matters.
struct CentralEntry {
  uint16_t method = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_offset = 0;
};

// Fields left at 0xFFFFFFFF take their 64-bit values from the ZIP64 extra block, in the order
// uncompressed, compressed, local offset, while the block has eight more bytes.
void apply_zip64_extra(std::span<const uint8_t> extra, CentralEntry& e) {
  size_t at = 0;
  // The subtraction cannot wrap: at only moves past a block whose size was found to fit in what
  // remains.
  while (extra.size() - at >= 4) {
    const uint16_t id = u16_le(extra, at), size = u16_le(extra, at + 2);
    // A block longer than the rest ends the search, and fields at the marker keep it.
    if (size > extra.size() - at - 4) return;
    if (id == 0x0001) {
      std::span<const uint8_t> block = extra.subspan(at + 4, size);
      size_t used = 0;
      // Only fields at the marker take bytes from the block. If the local offset alone is marked,
      // its value is the first eight bytes; if all three are marked and the block has 16 bytes,
      // the offset stays at the marker.
      for (uint64_t* field : {&e.uncompressed, &e.compressed, &e.local_offset}) {
        if (*field != kZip64Marker) continue;
        if (block.size() - used < 8) continue;
        *field = u64_le(block, used);
        used += 8;
      }
      return;
    }
    at += 4 + size;
  }
}

// Z_BUF_ERROR gets the name UnexpectedEof because inflate_raw stops on it when the input has run
// out before the end of the stream. Other codes add zlib's message if there is one, as in
// Z_DATA_ERROR("...").
std::string zlib_debug(int code, const char* msg) {
  const char* name = "Z_UNKNOWN";
  switch (code) {
    case Z_DATA_ERROR: name = "Z_DATA_ERROR"; break;
    case Z_MEM_ERROR: name = "Z_MEM_ERROR"; break;
    case Z_BUF_ERROR: name = "UnexpectedEof"; break;
    case Z_STREAM_ERROR: name = "Z_STREAM_ERROR"; break;
    case Z_NEED_DICT: name = "Z_NEED_DICT"; break;
  }
  if (code == Z_BUF_ERROR || !msg) return name;
  return std::string(name) + "(\"" + msg + "\")";
}

// Inflates a raw DEFLATE stream in chunks, stopping at `limit` bytes: a member that inflates
// further than its directory entry says is refused before it can take more memory.
NpzResult<std::vector<uint8_t>> inflate_raw(std::span<const uint8_t> in, std::optional<uint64_t> limit) {
  z_stream zs{};
  // Negative window bits select raw DEFLATE, with no zlib header or checksum, which is how ZIP
  // stores it; 15 allows the full 32 KiB window.
  if (inflateInit2(&zs, -15) != Z_OK) return common::fail(NpzError::zip("deflate decompress failed: Z_MEM_ERROR"));
  std::vector<uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  size_t remaining_in = in.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      // avail_in is narrower than size_t on 64-bit platforms, so the input is handed over in
      // slices of at most 1 GiB. next_in is set just once, since inflate advances it and the
      // slices are adjacent.
      const size_t take = std::min<size_t>(remaining_in, 1u << 30);
      zs.avail_in = uInt(take);
      remaining_in -= take;
    }
    if (limit && out.size() > *limit) break;
    // Room for one byte beyond the limit is what reveals an oversized member. With a limit of 100
    // the first chunk is 101 bytes: a stream of exactly 100 fits, and a longer one brings out to
    // 101 and is refused.
    const size_t chunk = limit ? std::min<uint64_t>(kInflateChunk, *limit + 1 - out.size()) : kInflateChunk;
    const size_t before = out.size();
    out.resize(before + chunk);
    // Set again on every pass, because the resize may have moved the buffer.
    zs.next_out = out.data() + before;
    zs.avail_out = uInt(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part of the chunk that inflate did not fill, so that out.size() is the true
    // output count the limit is compared with.
    out.resize(before + chunk - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && remaining_in == 0) break;  // input ran out
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  // The message is copied and the stream released before the returns below, so none of them needs
  // its own cleanup.
  const std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  // Tested before rc, so an oversized member is reported as such whatever state the stream was
  // left in.
  if (limit && out.size() > *limit)
    return common::fail(NpzError::zip("deflate member inflates past its declared size of " +
                                      std::to_string(*limit) + " bytes"));
  if (rc != Z_STREAM_END)
    return common::fail(NpzError::zip("deflate decompress failed: " +
                                      zlib_debug(rc == Z_OK ? Z_BUF_ERROR : rc, msg.empty() ? nullptr : msg.c_str())));
  return out;
}

// Sizes and method come from the directory entry. The local header supplies only its signature and
// the lengths of its own name and extra field, which may differ from the directory's and decide
// where the payload starts.
NpzResult<std::vector<uint8_t>> read_local_entry(std::span<const uint8_t> bytes, const CentralEntry& e) {
  if (!fits(e.local_offset, 30, bytes.size()))
    return common::fail(NpzError::zip("local header at " + hex(e.local_offset) + ": truncated"));
  const size_t at = size_t(e.local_offset);
  if (uint32_t sig = u32_le(bytes, at); sig != kLocalSignature)
    return common::fail(NpzError::zip("local header at " + hex(e.local_offset) + ": bad signature " + hex8(sig)));
  const uint64_t start = uint64_t(at) + 30 + u16_le(bytes, at + 26) + u16_le(bytes, at + 28);
  if (!fits(start, e.compressed, bytes.size()))
    return common::fail(NpzError::zip("local entry data at " + hex(start) + "+" + std::to_string(e.compressed) +
                                      ": exceeds file size"));
  std::span<const uint8_t> payload = bytes.subspan(size_t(start), size_t(e.compressed));
  switch (e.method) {
    case 0: return std::vector<uint8_t>(payload.begin(), payload.end());
    case 8: {
      std::optional<uint64_t> limit;
      // A size still at the marker after the ZIP64 pass is unknown, so there is no limit to pass
      // on.
      if (e.uncompressed != kZip64Marker) limit = e.uncompressed;
      return inflate_raw(payload, limit);
    }
    default:
      // The empty result counts as success, so parse_npz hands it to the .npy parser, which
      // rejects it for its missing magic. Such a member therefore leaves two warnings.
      common::log(common::LogLevel::Warn, kTarget, "unsupported ZIP compression method; skipping",
                  {common::LogField::number("method", e.method)});
      return std::vector<uint8_t>{};
  }
}

// Removes the suffix as often as it occurs: "a.npy.npy" becomes "a", and ".npy" becomes the empty
// string.
std::string strip_npy_suffixes(std::string name) {
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".npy") == 0) name.resize(name.size() - 4);
  return name;
}

}  // namespace

std::string NpzError::display() const {
  switch (kind) {
    case Kind::Io: return "file I/O: " + message;
    case Kind::Npy: return "NPY parse (" + key + "): " + message;
    case Kind::Zip: return "ZIP structure: " + message;
    case Kind::Mlx: return "MLX: " + message;
    case Kind::NoEndOfCentralDirectory:
      return "no end-of-central-directory record found; file may be corrupt or not a ZIP";
  }
  return message;
}

// Damage to the end record or to a directory entry's bounds or name fails the whole parse, while a
// member whose payload or array is bad is logged and left out.
NpzResult<WeightMap> parse_npz(std::span<const uint8_t> bytes) {
  std::optional<size_t> eocd = find_end_record(bytes);
  if (!eocd) return common::fail(NpzError::no_end_of_central_directory());
  DirectoryStart dir{u16_le(bytes, *eocd + 10), u32_le(bytes, *eocd + 16)};
  // One marker is enough to require the ZIP64 record, and TRY passes its error on to the caller.
  if (dir.total_entries == 0xFFFF || dir.cd_offset == kZip64Marker) dir = TRY(read_eocd64(bytes, *eocd));
  COMMON_LOG(common::LogLevel::Debug, kTarget, "central directory located",
             {common::LogField::number("cd_offset", dir.cd_offset),
              common::LogField::number("total_entries", dir.total_entries)});

  WeightMap weights;
  uint64_t pos = dir.cd_offset;
  for (uint64_t i = 0; i < dir.total_entries; ++i) {
    // Also bounds the loop when the claimed count is huge, since each pass moves pos on by at
    // least 46 bytes.
    if (!fits(pos, 46, bytes.size()))
      return common::fail(NpzError::zip("central directory entry " + std::to_string(i) + ": truncated at offset " +
                                        std::to_string(pos)));
    const size_t at = size_t(pos);
    // Anything other than a directory entry here ends the walk without an error, keeping the
    // arrays found so far.
    if (u32_le(bytes, at) != kCentralSignature) break;
    CentralEntry e{u16_le(bytes, at + 10), u32_le(bytes, at + 20), u32_le(bytes, at + 24), u32_le(bytes, at + 42)};
    const size_t name_len = u16_le(bytes, at + 28), extra_len = u16_le(bytes, at + 30),
                 comment_len = u16_le(bytes, at + 32);
    if (!fits(pos + 46, name_len + extra_len + comment_len, bytes.size()))
      return common::fail(NpzError::zip("central directory entry " + std::to_string(i) +
                                        ": variable-length fields exceed data"));
    std::string_view name(reinterpret_cast<const char*>(bytes.data()) + at + 46, name_len);
    if (!common::is_valid_utf8(name))
      return common::fail(NpzError::zip("entry " + std::to_string(i) + ": filename is not valid UTF-8"));
    const std::string key = strip_npy_suffixes(std::string(name));
    if (e.compressed == kZip64Marker || e.uncompressed == kZip64Marker || e.local_offset == kZip64Marker)
      apply_zip64_extra(bytes.subspan(at + 46 + name_len, extra_len), e);
    // Advanced before the first continue, so that a skipped member still leads to the next entry.
    pos += 46 + name_len + extra_len + comment_len;

    // Tested after the ZIP64 values are in, so it sees the real sizes.
    if (e.compressed == 0 && e.uncompressed == 0) continue;
    if (!key.empty() && key.back() == '/') continue;
    auto payload = read_local_entry(bytes, e);
    if (!payload.ok()) {
      common::log(common::LogLevel::Warn, kTarget, "skipping unreadable NPZ entry",
                  {{"entry", key}, {"error", payload.error().display()}});
      continue;
    }
    // Comes after the payload is read, so an unreadable member named ".npy" still gets its
    // warning, while a readable one is dropped silently.
    if (key.empty()) continue;
    auto array = parse_npy_array(key, *payload);
    if (!array.ok()) {
      common::log(common::LogLevel::Warn, kTarget, "skipping npy entry", {{"error", array.error().display()}});
      continue;
    }
    // Of two members with the same key the later one wins; "dup.npy" and "dup" share the key
    // "dup".
    weights.insert_or_assign(key, std::move(array).value());
  }
  common::log(common::LogLevel::Info, kTarget, "NPZ loaded via central directory",
              {common::LogField::number("n_weights", weights.size())});
  return weights;
}

NpzResult<WeightMap> load_npz(const std::filesystem::path& path) {
  auto text = common::read_whole_file(path);
  if (!text.ok()) return common::fail(NpzError::io(text.error().message()));
  common::log(common::LogLevel::Info, kTarget, "reading NPZ",
              {common::LogField::number("bytes", text->size()), {"path", path.string()}});
  // A view of text, not a copy, so text has to stay alive until parse_npz returns.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  return parse_npz(bytes);
}

}  // namespace tessel::audio

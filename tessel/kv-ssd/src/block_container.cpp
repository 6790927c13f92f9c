/*
 * Serializes named tensors into the safetensors layout: an 8-byte header length, a JSON header,
 * then the tensor data end to end. Both entry points first sort the caller's vector in place and
 * check each tensor's size, because the header's offsets and the CRC depend on that order.
 * layout_block computes the CRC before it builds the header, while write_block_file computes it as
 * the data streams out and fills in the head last. That works only because the header's length is
 * the same for any CRC value.
 */
#include "block_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fd.h"
#include "common/json_write.h"
#include "common/random.h"
#include "crc32c.h"

namespace tessel::kv_ssd {
namespace {

namespace fs = std::filesystem;
using common::safetensors::Dtype;

constexpr size_t kWriteBuffer = 1 << 20;
constexpr int kNameAttempts = 65536;

// Rank in the layout: F32, U32, I32, BF16, F16, U8.
int dtype_rank(Dtype dtype) {
  switch (dtype) {
    case Dtype::F32: return 0;
    case Dtype::U32: return 1;
    case Dtype::I32: return 2;
    case Dtype::BF16: return 3;
    case Dtype::F16: return 4;
    // U8 and any type not named above share the last rank, where the name alone decides the order.
    default: return 5;
  }
}

// Types without a counterpart yield nothing, and from_array then labels them U8.
std::optional<Dtype> container_dtype(mlx::Dtype dtype) {
  switch (dtype) {
    case mlx::Dtype::U32: return Dtype::U32;
    case mlx::Dtype::I32: return Dtype::I32;
    case mlx::Dtype::F16: return Dtype::F16;
    case mlx::Dtype::Bf16: return Dtype::BF16;
    case mlx::Dtype::F32: return Dtype::F32;
    default: break;
  }
  return std::nullopt;
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A buffered writer over one descriptor.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
  // Large input bypasses the buffer only while it is empty, otherwise it would overtake bytes
  // still waiting. With an empty buffer, 2.5 MiB becomes a direct write of 2 MiB and 0.5 MiB held
  // back. With a part-filled buffer, the first bytes top it up and flush it before the direct path
  // opens.
  bool write(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (buffer_.empty() && n >= kWriteBuffer) {  // large tensors skip the copy
        const size_t whole = n - n % kWriteBuffer;
        if (!write_all(p, whole)) return false;
        p += whole;
        n -= whole;
        continue;
      }
      const size_t take = std::min(n, kWriteBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + take);
      p += take;
      n -= take;
      // Flushing as soon as the buffer is full leaves room on each pass, so take is never 0 and
      // the loop advances.
      if (buffer_.size() == kWriteBuffer && !flush()) return false;
    }
    return true;
  }
  // The buffer is emptied even when the write fails, so after a failure the output has a gap and
  // the file must be given up.
  bool flush() {
    const bool ok = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  int error() const { return error_; }

 private:
  bool write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      // write may accept fewer bytes than asked, so the loop moves on by what was taken, and an
      // interrupted call is simply repeated.
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd_;
  int error_ = 0;
  std::vector<uint8_t> buffer_;
};

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<uint8_t, 6> raw{};
  if (!common::fill_random(raw).ok()) {
    // The system's source failing is no reason to lose the block: fall back on the clock.
    const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  std::string out;
  // Uniqueness does not rest on this text: the caller creates the file exclusively and draws again
  // on a clash. A byte of 63 maps to index 1, "B".
  for (uint8_t b : raw) out += kAlphabet[b % 62];
  return out;
}

}  // namespace

Result<OwnedTensor> OwnedTensor::from_array(const mlx::Array& array) {
  TRY_VOID(array.eval());
  OwnedTensor t;
  t.array = TRY(array.try_clone());
  // The size is fixed now because the header is laid out before the array is copied out. A 2 by 3
  // array of F32 gives 6 * 4 = 24 bytes.
  t.array_bytes = static_cast<uint64_t>(array.size()) * mlx::dtype_size(array.dtype());
  for (int32_t d : array.shape()) t.shape.push_back(static_cast<uint64_t>(static_cast<int64_t>(d)));
  // The U8 fallback suits one-byte elements only. Four elements of an unmapped 8-byte type hold 32
  // bytes where U8 needs 4, and order_and_check refuses them.
  t.dtype = container_dtype(array.dtype()).value_or(Dtype::U8);
  return t;
}

uint64_t OwnedTensor::byte_size() const {
  // An array takes precedence over borrowed pieces, and those over data. pieces() knows only the
  // last two, so a tensor holding an array has to be copied out by the caller, as write_block_file
  // does.
  if (array) return array_bytes;
  if (borrowed.empty()) return data.size();
  uint64_t n = 0;
  for (const auto& piece : borrowed) n += piece.size();
  return n;
}

std::vector<std::span<const uint8_t>> OwnedTensor::pieces() const {
  if (!borrowed.empty()) return borrowed;
  return {std::span<const uint8_t>(data)};
}

OwnedTensor OwnedTensor::borrow(Dtype dtype, std::vector<std::span<const uint8_t>> pieces) {
  OwnedTensor t;
  t.dtype = dtype;
  std::erase_if(pieces, [](const auto& p) { return p.empty(); });
  t.borrowed = std::move(pieces);
  // The division rounds down, so a length that does not fit the type shows up later: 10 bytes of
  // F32 give shape 2, which needs 8, and order_and_check refuses the tensor.
  t.shape = {t.byte_size() / common::safetensors::dtype_size(dtype)};
  return t;
}

namespace {

// Puts the tensors in layout order and checks that each holds what its shape and type need.
common::Result<void, std::string> order_and_check(NamedTensors& tensors) {
  std::stable_sort(tensors.begin(), tensors.end(), [](const auto& a, const auto& b) {
    const int ra = dtype_rank(a.second.dtype), rb = dtype_rank(b.second.dtype);
    if (ra != rb) return ra < rb;
    return a.first < b.first;
  });
  for (const auto& [name, tensor] : tensors) {
    // Starting from 1 makes an empty shape a scalar of one element, while a dimension of 0 needs
    // no bytes.
    uint64_t count = 1;
    for (uint64_t d : tensor.shape) count *= d;
    const uint64_t need = count * common::safetensors::dtype_size(tensor.dtype);
    if (need != tensor.byte_size())
      return common::fail("tensor '" + name + "' holds " + std::to_string(tensor.byte_size()) + " bytes, its shape and " +
                          std::string(common::safetensors::dtype_name(tensor.dtype)) + " need " + std::to_string(need));
  }
  return {};
}

std::string crc_text(uint32_t crc) {
  char text[9];
  // Eight zero-padded digits, such as "0000001a" for 26, keep the header's length independent of
  // the value.
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

// The header of tensors in layout order with the metadata and the CRC text, padded to a
// multiple of 8. Its length does not depend on the CRC's value.
common::Result<std::string, std::string> header_text(std::map<std::string, std::string> metadata,
                                                     const NamedTensors& tensors, uint32_t crc) {
  // This replaces any "crc32c" entry the caller supplied.
  metadata["crc32c"] = crc_text(crc);
  std::string header = "{\"__metadata__\":{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) header += ',';
    first = false;
    common::json::append_quoted(header, key);
    header += ':';
    common::json::append_quoted(header, value);
  }
  header += '}';
  uint64_t offset = 0;
  for (const auto& [name, tensor] : tensors) {
    header += ',';
    common::json::append_quoted(header, name);
    header += ":{\"dtype\":\"" + std::string(common::safetensors::dtype_name(tensor.dtype)) + "\",\"shape\":[";
    for (size_t i = 0; i < tensor.shape.size(); ++i) {
      if (i > 0) header += ',';
      header += std::to_string(tensor.shape[i]);
    }
    // Offsets count from the start of the data area, not of the file, and leave no gaps: tensors
    // of 24 and 8 bytes get 0 to 24 and 24 to 32.
    const uint64_t end = offset + tensor.byte_size();
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
    offset = end;
  }
  header += '}';
  // A length of 61 gains 3 spaces, and the outer remainder turns 8 into 0 for a length already
  // aligned. With the 8-byte prefix, the data area also starts at a multiple of 8.
  header.append((8 - header.size() % 8) % 8, ' ');
  if (header.size() > common::safetensors::kMaxHeaderBytes)
    return common::fail("header of " + std::to_string(header.size()) + " bytes is over the limit of 100000000");
  return header;
}

std::array<uint8_t, 8> length_bytes(uint64_t n) {
  std::array<uint8_t, 8> out{};
  // Lowest byte first whatever the host's byte order: 258 becomes 2, 1 and six zeros.
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

}  // namespace

common::Result<std::string, std::string> layout_block(std::map<std::string, std::string> metadata,
                                                      NamedTensors& tensors) {
  if (auto ordered = order_and_check(tensors); !ordered.ok()) return common::fail(std::move(ordered).error());
  uint32_t crc = 0;
  for (const auto& entry : tensors)
    for (const auto& piece : entry.second.pieces()) crc = crc32c_extend(crc, piece);
  return header_text(std::move(metadata), tensors, crc);
}

common::Result<void, std::string> write_block_file(const fs::path& path, std::map<std::string, std::string> metadata,
                                                   NamedTensors& tensors) {
  if (auto ordered = order_and_check(tensors); !ordered.ok()) return common::fail(std::move(ordered).error());
  // The header's length is known before the data's CRC: the data goes first, the header last.
  auto placeholder = header_text(metadata, tensors, 0);
  if (!placeholder.ok()) return common::fail(std::move(placeholder).error());
  const uint64_t header_bytes = placeholder.value().size();

  std::error_code ec;
  // The temporary file must share the target's folder, since rename cannot cross file systems. A
  // bare file name has an empty parent, hence the ".".
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (dir.is_relative()) dir = fs::current_path(ec) / dir;

  common::UniqueFd fd;
  fs::path tmp;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    // The writer's process id in the name lets the next start tell a dead writer's file at once.
    tmp = dir / (".tmp" + std::to_string(::getpid()) + "-" + random_suffix());
    // O_EXCL makes creation fail if the name exists, so two writers never share a file. Only that
    // clash is retried, with a new suffix.
    fd.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return common::fail("create " + tmp.string() + ": " + os_text(errno));
  }
  if (!fd) return common::fail(std::string("too many temporary files exist"));

  // The error number comes in as an argument because closing and unlinking may overwrite errno.
  auto failed = [&](const std::string& step, int err) -> common::Result<void, std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return common::fail(step + " " + tmp.string() + ": " + os_text(err));
  };

  uint64_t data_bytes = 0;
  for (const auto& entry : tensors) data_bytes += entry.second.byte_size();
  const uint64_t total = 8 + header_bytes + data_bytes;
  if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return failed("size", errno);
  // Data starts behind the space reserved for the length and header, which the pwrite below fills.
  if (::lseek(fd.get(), static_cast<off_t>(8 + header_bytes), SEEK_SET) < 0) return failed("seek", errno);

  // Arrays are copied out one at a time, just before they are written, so their host copies
  // take turns in the same memory.
  BufferedFile out(fd.get());
  uint32_t crc = 0;
  for (const auto& [name, tensor] : tensors) {
    std::vector<uint8_t> owned;
    std::vector<std::span<const uint8_t>> pieces;
    if (tensor.array) {
      auto bytes = tensor.array->to_bytes();
      // The header's offsets were computed from array_bytes, so a copy of another size would shift
      // each tensor after it.
      if (!bytes.ok() || bytes.value().size() != tensor.array_bytes) {
        fd.reset();
        ::unlink(tmp.c_str());
        return common::fail("tensor '" + name + "': " +
                            (bytes.ok() ? std::string("its array changed size") : bytes.error().display()));
      }
      owned = std::move(bytes).value();
      // The span points into owned, which therefore has to live until the writes of this tensor
      // are done.
      pieces = {std::span<const uint8_t>(owned)};
    } else {
      pieces = tensor.pieces();
    }
    for (const auto& piece : pieces) {
      crc = crc32c_extend(crc, piece);
      if (!out.write(piece.data(), piece.size())) return failed("write", out.error());
    }
  }
  if (!out.flush()) return failed("write", out.error());
  auto header = header_text(std::move(metadata), tensors, crc);
  // A longer header would overwrite the first data bytes and a shorter one would leave a gap, so
  // the length must equal the reserved one.
  if (!header.ok() || header.value().size() != header_bytes) return failed("header of", EINVAL);
  std::string head(reinterpret_cast<const char*>(length_bytes(header_bytes).data()), 8);
  head += header.value();
  if (::pwrite(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return failed("write", errno);
  // The contents are synced before the rename, so that after a crash the final name does not lead
  // to a half-written file.
  if (::fdatasync(fd.get()) != 0) return failed("sync", errno);
  // Blocks are read back rarely: keep them out of the page cache (a refusal changes nothing).
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::fail("rename " + tmp.string() + " to " + path.string() + ": " + os_text(err));
  }
  // fdatasync covered the file's contents, while the new name is an entry in the folder and needs
  // a sync of its own.
  common::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd && ::fsync(dir_fd.get()) != 0) return common::fail("sync folder " + dir.string() + ": " + os_text(errno));
  return {};
}

}  // namespace tessel::kv_ssd

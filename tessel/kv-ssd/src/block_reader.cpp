// The block reader: the whole file in one read, the size and CRC checks, the identity checks,
// then one layer rebuild per attention layer and the linear states.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "durations.h"
#include "block_view.h"
#include "common/fd.h"
#include "crc32c.h"
#include "tessel/kv-ssd/block_geometry.h"
#include "tessel/kv-ssd/block_io.h"

namespace tessel::kv_ssd {
namespace {

namespace kq = tessel::kv_quant;
using Clock = std::chrono::steady_clock;

// Counts read from a file never reserve more than this many entries.
constexpr uint64_t kMaxCount = 4096;

// Wraps the text in the header kind of BlockIoError, so a malformed or inconsistent block is told
// apart from the model id, quant and missing-tensor kinds used elsewhere in the reader.
Error header_error(std::string message) { return BlockIoError::header(std::move(message)).to_error(); }

// Sizes the buffer from fstat, then reads until it is full or the file ends. Failures carry the
// system's text for the errno value.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  auto fail = [](int err) {
    return common::fail(Error::mlx("KV block read: " + std::error_code(err, std::generic_category()).message()));
  };
  // A block is a regular file of its own: a link in its place is not followed.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  // A directory opens read-only without error, so the type is checked here: a directory is
  // reported as EISDIR and other non-regular files as EINVAL.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // A signal can interrupt read before it transfers anything; the loop then retries at the same
    // offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // Zero means the file became shorter after fstat. Without this break the loop would spin,
    // since done would stop growing.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Drops the zero-filled tail left by a short read, so the parser and the CRC see only bytes that
  // came from the file.
  bytes.resize(done);
  return bytes;
}

// Checks the length prefix before handing over to the parser. Input under 8 bytes has no full
// prefix and goes straight to Header::parse.
Result<Header> parse_header(std::span<const uint8_t> bytes) {
  // Writers pad the header to a multiple of 8 so that the data area stays aligned.
  if (bytes.size() >= 8) {
    uint64_t n = 0;
    // The prefix is little-endian, assembled byte by byte so the result does not depend on the
    // host. Bytes 48 01 followed by six zeros (hex) give 72 + 256 = 328, which is a multiple of 8
    // and passes.
    for (size_t i = 0; i < 8; ++i) n |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    if (n % 8 != 0)
      return common::fail(Error::mlx("KV block header parse: header length " + std::to_string(n) +
                                     " is not a multiple of 8"));
  }
  auto parsed = Header::parse(bytes);
  if (!parsed.ok()) return common::fail(Error::mlx("KV block header parse: " + parsed.error().message()));
  return std::move(parsed).value();
}

// Absence of a key is an error here, so optional keys such as n_linear are looked up directly in
// the metadata instead.
Result<std::string> read_meta(const Header& header, const std::string& key) {
  const auto& meta = header.metadata();
  const auto it = meta.find(key);
  if (it == meta.end()) return common::fail(header_error("missing key '" + key + "'"));
  return it->second;
}

// The data area follows the 8-byte length and the header; the parser has already checked that
// the tensors tile it exactly, so its CRC is all that is left to check.
Result<void> check_crc(const Header& header, std::span<const uint8_t> bytes) {
  const std::string stored = TRY(read_meta(header, "crc32c"));
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  // Eight hex digits and the terminating zero. The comparison is on text, so the stored value must
  // be lowercase and zero-padded: 0x1a2b is "00001a2b".
  char actual[9];
  std::snprintf(actual, sizeof actual, "%08x", crc32c_extend(0, bytes.subspan(8 + n)));
  if (stored != actual)
    return common::fail(header_error("crc32c mismatch: header has '" + stored + "', data gives '" + actual + "'"));
  return {};
}

// The limit is the largest size_t, so an accepted count fits the loops and reserve calls; callers
// apply kMaxCount themselves.
common::Result<uint64_t, std::string> parse_count(const std::string& text) {
  return parse_unsigned(text, std::numeric_limits<size_t>::max());
}

}  // namespace

// Absence is a success with an empty optional, while a present tensor of an unsupported type is an
// error. Callers that treat a tensor as optional therefore still fail on a bad one instead of
// skipping it.
Result<std::optional<TensorView>> tensor_opt(const Header& header, const std::string& name) {
  const std::optional<TensorView> t = header.find(name);
  if (!t) return std::optional<TensorView>{};
  using common::safetensors::Dtype;
  switch (t->dtype) {
    case Dtype::U8:
    case Dtype::F16:
    case Dtype::BF16:
    case Dtype::I32:
    case Dtype::U32:
    case Dtype::F32: return t;
    default: break;
  }
  return common::fail(Error::mlx("KV block: unsupported dtype " + std::string(common::safetensors::dtype_name(t->dtype))));
}

Result<TensorView> tensor_req(const Header& header, const std::string& name) {
  const std::optional<TensorView> t = TRY(tensor_opt(header, name));
  if (!t) return common::fail(BlockIoError::missing_tensor(name).to_error());
  return *t;
}

// Expects a tensor that came through tensor_opt or tensor_req: the type switch leaves everything
// it does not name as U8, which is right only after their filter.
Result<mlx::Array> tensor_array(const TensorView& tensor, const std::string& name) {
  std::vector<int32_t> shape;
  for (uint64_t d : tensor.shape) {
    // Tested before the cast, which would otherwise wrap: 4294967297 would become 1 and describe a
    // different array. 2147483647 is the largest dimension accepted.
    if (d > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return common::fail(header_error("tensor '" + name + "' has a dimension above 2^31 - 1"));
    shape.push_back(static_cast<int32_t>(d));
  }
  mlx::Dtype dtype = mlx::Dtype::U8;
  using common::safetensors::Dtype;
  switch (tensor.dtype) {
    case Dtype::F16: dtype = mlx::Dtype::F16; break;
    case Dtype::BF16: dtype = mlx::Dtype::Bf16; break;
    case Dtype::I32: dtype = mlx::Dtype::I32; break;
    case Dtype::U32: dtype = mlx::Dtype::U32; break;
    case Dtype::F32: dtype = mlx::Dtype::F32; break;
    default: break;
  }
  return mlx::Array::from_bytes(tensor.data, shape, dtype);
}

// Adds to from_bytes the check that needs a path: the block_hash inside must equal the file name
// without its last extension. A file named "ab12.kv" must carry "ab12".
Result<KvBlockReader> KvBlockReader::open(const std::filesystem::path& path, std::string_view expected_model_id,
                                          const kq::KvQuant& expected_quant) {
  const Clock::time_point t0 = Clock::now();
  std::vector<uint8_t> bytes = TRY(read_file(path));
  const Clock::time_point t1 = Clock::now();
  KvBlockReader reader = TRY(from_bytes(std::move(bytes), expected_model_id, expected_quant));
  // A block of the same model and type put in another's place (copied, renamed, restored from a
  // backup of another prompt) would pass every other check and answer for the wrong prompt.
  const Header header = TRY(parse_header(reader.bytes_));
  auto carried = read_meta(header, "block_hash");
  if (!carried.ok()) return common::fail(header_error("no block_hash: the block cannot show which prompt it holds"));
  if (carried.value() != path.stem().string())
    return common::fail(header_error("holds the KV of block " + carried.value() + ", its name says " +
                                     path.stem().string()));
  // Replaces the time from_bytes set with the moment the read ended, so the checks between that
  // moment and hydrate count towards the dequant time, not the read time.
  reader.dur_read_us_ = micros_between(t0, t1);
  reader.read_end_ = t1;
  return reader;
}

// Parses, verifies the CRC, then compares model id and quant, so damaged data is reported before
// an identity mismatch. With no path at hand, block_hash is not looked at.
Result<KvBlockReader> KvBlockReader::from_bytes(std::vector<uint8_t> bytes, std::string_view expected_model_id,
                                                const kq::KvQuant& expected_quant) {
  KvBlockReader reader;
  reader.read_end_ = Clock::now();
  reader.bytes_ = std::move(bytes);
  const Header header = TRY(parse_header(reader.bytes_));
  TRY_VOID(check_crc(header, reader.bytes_));
  const std::string model_id = TRY(read_meta(header, "model_id"));
  if (model_id != expected_model_id)
    return common::fail(
        BlockIoError{BlockIoError::Kind::ModelIdMismatch, model_id, std::string(expected_model_id)}.to_error());
  const std::string quant = TRY(read_meta(header, "kv_quant"));
  // Quant settings are compared by their formatted text, the same fmt() the writer stores, so a
  // change to that format makes existing blocks mismatch.
  const std::string expected = expected_quant.fmt();
  if (quant != expected)
    return common::fail(BlockIoError{BlockIoError::Kind::KvQuantMismatch, quant, expected}.to_error());
  return reader;
}

// Needs only the file's bytes and its header, without a CRC or identity check. Negative values are
// returned as they are; hydrate is the caller that refuses them.
Result<int32_t> KvBlockReader::seq_len(std::span<const uint8_t> file) {
  const Header header = TRY(parse_header(file));
  const std::string text = TRY(read_meta(header, "seq_len"));
  auto value = parse_signed(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!value.ok()) return common::fail(header_error("bad seq_len: " + value.error()));
  return static_cast<int32_t>(value.value());
}

// Works in two timed phases: first all storages, seeds and linear states are rebuilt from the
// bytes, then the caches are assembled from them. A failure in any layer fails the whole block, so
// no partial result is returned.
Result<HydratedLayers> KvBlockReader::hydrate(const kq::KvQuant& quant, mlx::Device device) const {
  const Header header = TRY(parse_header(bytes_));
  const std::string n_layers_text = TRY(read_meta(header, "n_layers"));
  auto n_layers = parse_count(n_layers_text);
  if (!n_layers.ok()) return common::fail(header_error("bad n_layers: " + n_layers.error()));
  // Must come before the reserve calls below, as the count is read from the file. 4096 layers
  // pass, 4097 do not.
  if (n_layers.value() > kMaxCount)
    return common::fail(header_error("n_layers " + std::to_string(n_layers.value()) + " is above 4096"));
  const int32_t seq_len = TRY(KvBlockReader::seq_len(bytes_));
  if (seq_len < 0) return common::fail(header_error("negative seq_len " + std::to_string(seq_len)));

  std::vector<kq::KvStorage> storages;
  std::vector<DecodeSeed> seeds;
  storages.reserve(n_layers.value());
  seeds.reserve(n_layers.value());
  for (size_t i = 0; i < n_layers.value(); ++i) {
    const std::string geom = TRY(read_meta(header, "l" + std::to_string(i) + ".geom"));
    storages.push_back(TRY(read_layer(header, i, geom, device, seq_len)));
    // The writer uses this tag both for plain layers and for paged layers still held in their
    // decode mirror. Such a layer's arrays also have to be handed to the cache as its seed.
    if (geom_field(geom, "tag") == std::optional<std::string_view>("none_bf16")) {
      const std::string k_name = "l" + std::to_string(i) + ".k.bf16", v_name = "l" + std::to_string(i) + ".v.bf16";
      const TensorView k = TRY(tensor_req(header, k_name));
      const TensorView v = TRY(tensor_req(header, v_name));
      // The order of the tests matters: both ranks are known to be 4 before entry 2 is read. Entry
      // 2 is the token count; with seq_len 512, a pair with 512 or 300 tokens passes and one with
      // 513 is refused.
      if (k.shape.size() != 4 || k.shape.size() != v.shape.size() || k.shape[2] != v.shape[2] ||
          k.shape[2] > static_cast<uint64_t>(seq_len))
        return common::fail(header_error("layer " + std::to_string(i) + " seeds are not two [B, H, S, D] arrays of the block's tokens"));
      seeds.emplace_back(std::pair{TRY(tensor_array(k, k_name)), TRY(tensor_array(v, v_name))});
    } else {
      // An empty entry keeps seeds parallel to storages, since the loop that builds the caches
      // uses one index for both.
      seeds.emplace_back(std::nullopt);
    }
  }

  uint64_t n_linear = 0;
  // The key is optional: a header without it yields no linear states.
  if (const auto it = header.metadata().find("n_linear"); it != header.metadata().end()) {
    const auto parsed = parse_count(it->second);
    if (parsed.ok()) n_linear = parsed.value();
  }
  if (n_linear > kMaxCount) return common::fail(header_error("n_linear " + std::to_string(n_linear) + " is above 4096"));
  HydratedLayers out;
  out.seq_len = seq_len;
  out.linear.reserve(n_linear);
  for (uint64_t j = 0; j < n_linear; ++j) {
    kq::LinearAttnCache state;
    const std::string conv = "lin" + std::to_string(j) + ".conv_state", delta = "lin" + std::to_string(j) + ".delta_state";
    // Either state may be missing, and the entry is still appended, so position j in the result
    // matches the "lin{j}" names.
    if (const auto t = TRY(tensor_opt(header, conv))) state.conv_state = TRY(tensor_array(*t, conv));
    if (const auto t = TRY(tensor_opt(header, delta))) state.delta_state = TRY(tensor_array(*t, delta));
    out.linear.push_back(std::move(state));
  }
  out.dur_dequant_us = micros_between(read_end_, Clock::now());

  const Clock::time_point t_finalize = Clock::now();
  out.caches.reserve(storages.size());
  for (size_t i = 0; i < storages.size(); ++i) {
    // Chosen per layer from the storage kind the block really held, and read before the storage is
    // moved into the cache on the next line.
    const kq::KvQuant layer_quant = kq::layer_quant_for_storage(quant, storages[i].kind);
    kq::KvCache cache = kq::KvCache::rebuilt(std::move(storages[i]), layer_quant, i, seq_len);
    if (seeds[i]) cache = std::move(cache).with_decode_fp16_seed(std::move(seeds[i]->first), std::move(seeds[i]->second));
    out.caches.push_back(std::move(cache));
  }
  out.dur_finalize_us = micros_between(t_finalize, Clock::now());
  return out;
}

}  // namespace tessel::kv_ssd

/*
 * Turns queued metadata and tensors into one GGUF file, written front to back without seeking.
 * Settings and tensor descriptions are gathered first; write then emits the header, the pairs and
 * the descriptions, working out every tensor's size and offset before any row is read, and only
 * afterwards pulls rows one at a time through encode_row. Its two passes over the tensors must
 * apply row_bytes and aligned alike, or the offsets promised in the descriptions would miss the
 * data. All output goes through Out, whose running byte count decides the padding.
 */
#include "gguf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/half.h"

namespace peer::gguf {
namespace {

// Readers assume 32 when the metadata has no general.alignment key, so another value here would
// need that key written too.
constexpr uint64_t kAlignment = 32;
constexpr uint32_t kVersion = 3;

// Value type numbers of the format.
constexpr uint32_t kUint32 = 4, kInt32 = 5, kFloat32 = 6, kBool = 7, kString = 8, kArray = 9;

// Rounds up to a multiple of kAlignment: 108 becomes 128, and 128 stays 128.
uint64_t aligned(uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

class Out {
 public:
  explicit Out(const std::filesystem::path& file) : file_(file), f_(std::fopen(file.c_str(), "wb")) {
    if (!f_) fail();
  }
  ~Out() {
    if (f_) std::fclose(f_);
  }
  void bytes(const void* p, size_t n) {
    if (n && std::fwrite(p, 1, n, f_) != n) fail();
    written_ += n;
  }
  // Writes v at the width of T in the machine's byte order; callers name T where the format fixes
  // a width, as for a size_t count.
  template <class T>
  void pod(T v) {
    bytes(&v, sizeof v);
  }
  void text(const std::string& s) {
    pod<uint64_t>(s.size());
    bytes(s.data(), s.size());
  }
  // offset must not lie before written_, nor more than kAlignment bytes past it, since that is all
  // zeros holds.
  void pad_to(uint64_t offset) {
    static const char zeros[kAlignment] = {};
    bytes(zeros, offset - written_);
  }
  uint64_t written() const { return written_; }
  // fclose flushes what is still buffered, so a full disk may show only here. f_ is cleared first
  // so that the destructor does not close it again when fail throws.
  void close() {
    if (std::fclose(std::exchange(f_, nullptr)) != 0) fail();
  }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error("cannot write " + file_.string() + ": " + std::strerror(errno)); }
  std::filesystem::path file_;
  std::FILE* f_;
  uint64_t written_ = 0;
};

void encode_q4_0(std::span<const float> x, uint8_t* out) {
  for (size_t b = 0; b < x.size() / kQ4Block; ++b, out += kQ4BlockBytes) {
    const float* v = x.data() + b * kQ4Block;
    // The value of largest magnitude, with its sign, maps to code 0 (-8 d).
    float amax = 0.0f, max = 0.0f;
    for (int64_t j = 0; j < kQ4Block; ++j)
      if (std::fabs(v[j]) > amax) {
        amax = std::fabs(v[j]);
        max = v[j];
      }
    // With max = -3, d is 0.375: -3 gets code 0, and 0 gets code 8, which decodes to 0 again. An
    // all-zero block has id 0, so all its codes are 8.
    const float d = max / -8.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const uint16_t dh = common::f32_to_f16(d);
    std::memcpy(out, &dh, 2);
    // Adding 8.5 and truncating rounds to the nearest code. A value equal to -max reaches 16.5, so
    // the result is capped at 15 to fit four bits.
    auto code = [&](float value) { return std::min(15, int(static_cast<int8_t>(value * id + 8.5f))); };
    for (int64_t j = 0; j < kQ4Block / 2; ++j)
      out[2 + j] = static_cast<uint8_t>(code(v[j]) | (code(v[j + kQ4Block / 2]) << 4));
  }
}

void encode_q4_1(std::span<const float> x, uint8_t* out) {
  for (size_t b = 0; b < x.size() / kQ4Block; ++b, out += kQ41BlockBytes) {
    const float* v = x.data() + b * kQ4Block;
    // The smallest value is code 0 and the largest code 15.
    float lo = v[0], hi = v[0];
    for (int64_t j = 1; j < kQ4Block; ++j) {
      lo = std::min(lo, v[j]);
      hi = std::max(hi, v[j]);
    }
    // For values from -1 to 2, d is 0.2 and 0 gets code 5, which decodes to 5 * 0.2 - 1 = 0. A
    // block of equal values has d = 0 and all codes 0, leaving the offset alone to carry the
    // value.
    const float d = (hi - lo) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const uint16_t dh = common::f32_to_f16(d), mh = common::f32_to_f16(lo);
    std::memcpy(out, &dh, 2);
    std::memcpy(out + 2, &mh, 2);
    auto code = [&](float value) { return std::min(15, int(static_cast<int8_t>((value - lo) * id + 0.5f))); };
    for (int64_t j = 0; j < kQ4Block / 2; ++j)
      out[4 + j] = static_cast<uint8_t>(code(v[j]) | (code(v[j + kQ4Block / 2]) << 4));
  }
}

void encode_q8_0(std::span<const float> x, uint8_t* out) {
  for (size_t b = 0; b < x.size() / kQ4Block; ++b, out += kQ8BlockBytes) {
    const float* v = x.data() + b * kQ4Block;
    float amax = 0.0f;
    for (int64_t j = 0; j < kQ4Block; ++j) amax = std::max(amax, std::fabs(v[j]));
    // The scale is symmetric, so codes stay within -127 to 127 and -128 is not used: with amax =
    // 2.54, d is 0.02 and 1.0 becomes 50.
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const uint16_t dh = common::f32_to_f16(d);
    std::memcpy(out, &dh, 2);
    for (int64_t j = 0; j < kQ4Block; ++j) out[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(v[j] * id)));
  }
}

}  // namespace

uint64_t row_bytes(Type type, int64_t n) {
  switch (type) {
    case Type::F32: return uint64_t(n) * 4;
    case Type::F16: return uint64_t(n) * 2;
    case Type::Q4_0: return uint64_t(n / kQ4Block) * kQ4BlockBytes;
    case Type::Q4_1: return uint64_t(n / kQ4Block) * kQ41BlockBytes;
    case Type::Q8_0: return uint64_t(n / kQ4Block) * kQ8BlockBytes;
  }
  throw std::logic_error("gguf: unknown element type");
}

void encode_row(Type type, std::span<const float> x, uint8_t* out) {
  switch (type) {
    case Type::F32: std::memcpy(out, x.data(), x.size() * 4); return;
    case Type::F16:
      for (size_t i = 0; i < x.size(); ++i) {
        const uint16_t h = common::f32_to_f16(x[i]);
        // Copied bytewise because out need not be aligned for a uint16_t.
        std::memcpy(out + 2 * i, &h, 2);
      }
      return;
    case Type::Q4_0: encode_q4_0(x, out); return;
    case Type::Q4_1: encode_q4_1(x, out); return;
    case Type::Q8_0: encode_q8_0(x, out); return;
  }
}

void Writer::set(std::string key, Value value) { values_.emplace_back(std::move(key), std::move(value)); }

// rows is only stored here and first called in write, so whatever it refers to must live until
// then.
void Writer::add_tensor(std::string name, std::vector<uint64_t> ne, Type type, RowSource rows) {
  // Refusing zero sizes also keeps the encoded row from being empty, which write divides by.
  if (ne.empty() || ne.size() > 4 || std::find(ne.begin(), ne.end(), 0) != ne.end())
    throw std::invalid_argument("gguf: tensor " + name + " needs 1 to 4 dimensions, none of them 0");
  // Rows are encoded one by one and a block cannot span two, so it is ne[0] that must divide, not
  // the element count.
  if ((type == Type::Q4_0 || type == Type::Q4_1 || type == Type::Q8_0) && ne[0] % kQ4Block != 0)
    throw std::invalid_argument("gguf: rows of quantized tensor " + name + " are not whole blocks of 32");
  tensors_.push_back({std::move(name), std::move(ne), type, std::move(rows)});
}

void Writer::write(const std::filesystem::path& file) const {
  Out out(file);
  out.bytes("GGUF", 4);
  out.pod(kVersion);
  out.pod<uint64_t>(tensors_.size());
  out.pod<uint64_t>(values_.size());
  for (const auto& [key, value] : values_) {
    out.text(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, uint32_t>) {
            out.pod(kUint32);
            out.pod(v);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            out.pod(kInt32);
            out.pod(v);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            out.pod(kArray);
            out.pod(kString);
            out.pod<uint64_t>(v.size());
            for (const auto& item : v) out.text(item);
          } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
            out.pod(kArray);
            out.pod(kInt32);
            out.pod<uint64_t>(v.size());
            for (int32_t item : v) out.pod(item);
          } else if constexpr (std::is_same_v<T, float>) {
            out.pod(kFloat32);
            out.pod(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out.pod(kBool);
            out.pod<uint8_t>(v ? 1 : 0);
          } else {
            out.pod(kString);
            out.text(v);
          }
        },
        value);
  }
  // Offsets count from the start of the data section, not of the file. A Q4_0 tensor of {64, 3}
  // has rows of 36 bytes and takes 108, so the next tensor starts at 128.
  std::vector<uint64_t> sizes;
  uint64_t offset = 0;
  for (const auto& t : tensors_) {
    uint64_t rows = 1;
    for (size_t d = 1; d < t.ne.size(); ++d) rows *= t.ne[d];
    sizes.push_back(rows * row_bytes(t.type, int64_t(t.ne[0])));
    out.text(t.name);
    out.pod<uint32_t>(uint32_t(t.ne.size()));
    for (uint64_t n : t.ne) out.pod(n);
    out.pod(static_cast<uint32_t>(t.type));
    out.pod(offset);
    offset = aligned(offset + sizes.back());
  }
  const uint64_t data_start = aligned(out.written());
  std::vector<float> values;
  std::vector<uint8_t> encoded;
  offset = 0;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    out.pad_to(data_start + offset);
    values.resize(t.ne[0]);
    encoded.resize(row_bytes(t.type, int64_t(t.ne[0])));
    // sizes[i] is a whole number of encoded rows, so the quotient is the product of the outer
    // dimensions. Just one row is held at a time, in buffers reused across tensors.
    for (uint64_t r = 0; r < sizes[i] / encoded.size(); ++r) {
      t.rows(r, values.data());
      encode_row(t.type, values, encoded.data());
      out.bytes(encoded.data(), encoded.size());
    }
    offset = aligned(offset + sizes[i]);
  }
  out.close();
}

}  // namespace peer::gguf

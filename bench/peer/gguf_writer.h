#pragma once
// A writer of GGUF files (version 3), the container llama.cpp reads: key-value metadata, tensor
// descriptions, then the tensors' bytes, each on a 32-byte boundary. Tensors are handed in as
// rows of f32 and encoded as they are written, so a file far larger than memory can be made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace peer::gguf {

// Element types by their number in the format.
enum class Type : uint32_t { F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q8_0 = 8 };

// Q4_0: blocks of 32 values, an f16 scale d and 32 four-bit codes q with value d * (q - 8);
// byte j holds value j in its low half and value j + 16 in its high half.
constexpr int64_t kQ4Block = 32;
constexpr int64_t kQ4BlockBytes = 18;
// Q4_1: blocks of 32 values, an f16 scale d, an f16 offset m and 32 four-bit codes q with value
// d * q + m, nibbles laid out as in Q4_0: five bits a value, as 4-bit affine groups of 32 take.
constexpr int64_t kQ41BlockBytes = 20;
// Q8_0: blocks of 32 values, an f16 scale d and 32 signed eight-bit codes q with value d * q.
constexpr int64_t kQ8BlockBytes = 34;

// Bytes of one row of n values (n a multiple of 32 for the block types).
uint64_t row_bytes(Type type, int64_t n);

// Encodes one row of values in the type; out holds row_bytes(type, x.size()).
void encode_row(Type type, std::span<const float> x, uint8_t* out);

class Writer {
 public:
  using Value = std::variant<uint32_t, int32_t, float, bool, std::string, std::vector<std::string>,
                             std::vector<int32_t>>;
  // Writes row `row` (of ne[1] * ne[2] * ... rows) of ne[0] values into out.
  using RowSource = std::function<void(uint64_t row, float* out)>;

  void set(std::string key, Value value);
  // ne lists the sizes innermost first, as the format does: a matrix of `rows` rows of `cols`
  // values is {cols, rows}.
  void add_tensor(std::string name, std::vector<uint64_t> ne, Type type, RowSource rows);

  // Writes the whole file; throws std::runtime_error naming the file when it cannot.
  void write(const std::filesystem::path& file) const;

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> ne;
    Type type;
    RowSource rows;
  };
  std::vector<std::pair<std::string, Value>> values_;
  std::vector<Tensor> tensors_;
};

}  // namespace peer::gguf

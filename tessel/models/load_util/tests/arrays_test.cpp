// Tensors as runtime arrays: the facade's array lookup, the bf16 conversions and the CPU
// re-quantization of an F16 embedding table.

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "common/half.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/quant/affine_packing.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/model_folder.h"
#include "testkit/result_checks.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;
using logit_checks::host_floats;
using testkit::TempDir;

// Gives the safetensors spelling of a runtime type, to compare with the type the folder writer
// recorded. A type outside the list becomes "?", which matches no recorded name.
std::string container_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::Bf16: return "BF16";
    case Dtype::F16: return "F16";
    case Dtype::F32: return "F32";
    case Dtype::U32: return "U32";
    case Dtype::I32: return "I32";
    case Dtype::U8: return "U8";
  }
  return "?";
}

// Narrows each size to the runtime's 32 bits; the shapes in these tests are small enough to
// survive it.
std::vector<int32_t> shape_of(const std::vector<uint64_t>& shape) { return {shape.begin(), shape.end()}; }

// Owns the index and the shard set together, because a Weights borrows both and must not outlive
// them.
struct OpenFolder {
  loader::ShardIndex index;
  loader::ShardSet set;
};

OpenFolder open_folder(const std::filesystem::path& dir) {
  auto index = loader::load_shard_index(dir);
  EXPECT_TRUE(index.ok());
  auto set = loader::ShardSet::open(dir, *index);
  EXPECT_TRUE(set.ok());
  return {std::move(index).value(), std::move(set).value()};
}

// Writes a three-shard quantized folder in each of three weight types and reads every tensor back
// by both lookup routes, so shape, type and bytes must agree whichever way the tensor was found.
TEST(WeightsArray, EveryTensorOfAFolderComesBackInItsStoredType) {
  for (auto dtype : {testkit::WeightDtype::F32, testkit::WeightDtype::F16, testkit::WeightDtype::BF16}) {
    TempDir dir;
    testkit::ModelFolderRecipe recipe;
    recipe.dtype = dtype;
    recipe.shards = 3;
    recipe.quant = testkit::AffineSettings{4, 32};
    auto folder = testkit::write_model_folder(dir.path(), recipe);
    auto open = open_folder(dir.path());
    const loader::ShardIndex* routes[] = {&open.index, nullptr};  // index first, header scan alone
    for (const loader::ShardIndex* index : routes) {
      // A fresh facade per route, so the second starts with no cached headers.
      Weights facade(open.set, index);
      for (const auto& t : folder.tensors) {
        auto a = facade.array(t.name);
        ASSERT_TRUE(a.ok()) << t.name << ": " << a.error().text();
        EXPECT_EQ(a->shape(), shape_of(t.shape)) << t.name;
        EXPECT_EQ(container_name(a->dtype()), t.dtype) << t.name;
        auto bytes = a->to_bytes();
        ASSERT_TRUE(bytes.ok());
        // Compares raw bytes rather than numbers, so a conversion on the way would show even where
        // the values stayed equal.
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), t.bytes) << t.name;
      }
    }
  }
}

// Three failures of array loading: a name no shard lists, a size beyond 32 bits, and an element
// type the runtime does not take.
TEST(WeightsArray, MissingTensorAndWideSizes) {
  TempDir dir;
  testkit::write_model_folder(dir.path(), {});
  auto open = open_folder(dir.path());
  Weights w(open.set, &open.index);
  auto missing = w.array("model.nope.weight");
  ASSERT_FALSE(missing.ok());
  // This is the header scan's message, although an index was given: a name absent from the map is
  // still looked for in the headers before the lookup gives up.
  EXPECT_EQ(missing.error().text(), "tensor 'model.nope.weight' not found in any open shard header");

  std::vector<uint8_t> data(2, 0);
  // The second axis is 4294967297, which cut to 32 bits would be 1. The shape would then read {2,
  // 1}, exactly the two U8 bytes supplied, so a later byte count could not catch it; the refusal
  // has to come from the 64-bit size.
  loader::MappedTensor wide{"wide", loader::StDtype::U8, {2, (uint64_t(1) << 32) + 1}, data};
  auto refused = array_from_mapped(wide);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Error::Kind::Loader);
  EXPECT_NE(std::string(refused.error().text()).find("'wide' has size 4294967297 on axis 1"), std::string::npos);

  // The shape passes the size check, so the refusal comes from the element type.
  loader::MappedTensor f64{"f64", loader::StDtype::F64, {1}, std::span<const uint8_t>(data.data(), 0)};
  ASSERT_ERROR_AND_MOVE(failure1, array_from_mapped(f64));
  EXPECT_EQ(failure1.text(), "unsupported safetensors dtype F64");
}

// Checks which types each helper converts, and that an array it should leave alone comes back as
// the same object.
TEST(Bf16Conversions, ConvertOnlyWhatTheyShould) {
  // Three zeros of the given type; the tests look at type and identity, not at values.
  auto make = [](Dtype dtype) {
    std::vector<uint8_t> bytes(3 * mlx::dtype_size(dtype), 0);
    return Array::from_bytes(bytes, {3}, dtype).value();
  };
  for (Dtype kept : {Dtype::U32, Dtype::Bf16, Dtype::U8, Dtype::I32}) {
    Array a = make(kept);
    // Taken before the move. An equal handle afterwards shows that the array was passed through
    // rather than copied or converted.
    void* handle = a.raw();
    Array out = bf16_scales(std::move(a)).value();
    EXPECT_EQ(out.raw(), handle) << mlx::dtype_debug_name(kept);
  }
  for (Dtype converted : {Dtype::F16, Dtype::F32}) EXPECT_EQ(bf16_scales(make(converted))->dtype(), Dtype::Bf16);

  Array b = make(Dtype::Bf16);
  void* handle = b.raw();
  EXPECT_EQ(bf16_param(std::move(b))->raw(), handle);
  // Unlike bf16_scales, which leaves I32 alone, bf16_param converts whatever is not already Bf16.
  for (Dtype converted : {Dtype::I32, Dtype::F32, Dtype::F16}) {
    EXPECT_EQ(bf16_param(make(converted))->dtype(), Dtype::Bf16);
  }
}

// A one-shard folder holding "emb.weight" with the given type, shape and values.
struct TableFolder {
  // Declared before the shard set, so it is destroyed after it: the shards are closed before the
  // folder is removed.
  TempDir dir;
  loader::ShardSet set;
};

// Writes the values in the named type and opens the folder. A type other than F16 or BF16 gets the
// plain 4-byte floats under whatever label was passed, which is how the refusal test makes an
// "I32" table.
std::unique_ptr<TableFolder> table_folder(const std::string& dtype, std::vector<uint64_t> shape,
                                          const std::vector<float>& values) {
  // On the heap, so the shard set keeps its address when the result is handed back and a Weights
  // can refer to it.
  auto f = std::make_unique<TableFolder>();
  std::string bytes;
  for (float v : values) {
    if (dtype == "F16" || dtype == "BF16") {
      uint16_t h = dtype == "F16" ? common::f32_to_f16(v) : common::f32_to_bf16(v);
      bytes.append(reinterpret_cast<const char*>(&h), 2);
    } else {
      bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
  }
  testkit::SafetensorsWriter writer;
  writer.add("emb.weight", dtype, std::move(shape), std::move(bytes));
  writer.write(f->dir / "model.safetensors");
  f->set = loader::ShardSet::open_dir(f->dir.path()).value();
  return f;
}

// A table unpacked for comparison: one code per element in row order, and one scale and bias per
// group, also row by row.
struct DecodedTable {
  std::vector<uint8_t> codes;
  std::vector<float> scales, biases;
};

DecodedTable decode(const Int4Table& t, size_t rows, size_t cols) {
  DecodedTable d;
  auto packed = t.weight.to_bytes().value();
  std::vector<uint32_t> words(packed.size() / 4);
  std::memcpy(words.data(), packed.data(), packed.size());
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      // Eight codes fill a word, so with 64 columns row 1 starts at word 8. The column index is
      // counted from the start of its own row.
      d.codes.push_back(tessel::quant::affine::code_at(words.data() + r * (cols / 8), c, 4));
    }
  }
  d.scales = host_floats(t.scales);
  d.biases = host_floats(t.biases);
  return d;
}

// Quantizes one small table whose four groups cover the constant, one-sided and mixed cases, then
// checks the layout, the exact grid of the constant groups and the decoding error of the rest.
TEST(QuantizeEmbeddingInt4, SpecialGroupsAndShapes) {
  // Row 0: group of zeros, group of ones; row 1: a group from -1.0 to 0.5, a random group.
  std::vector<float> values(2 * 64);
  // Each group is 32 values and each row 64, so offsets 0, 32, 64 and 96 are the four groups in
  // order. The ramp starts at -1.0 and reaches -1.0 + 1.5 = 0.5 at i = 31.
  for (size_t i = 0; i < 32; ++i) {
    values[i] = 0.0f;
    values[32 + i] = 1.0f;
    values[64 + i] = -1.0f + 1.5f * static_cast<float>(i) / 31.0f;
    values[96 + i] = std::sin(static_cast<float>(i) * 1.7f) * 3.0f;
  }
  auto f = table_folder("F16", {2, 64}, values);
  Weights w(f->set, nullptr);
  auto table = quantize_embedding_int4(w, "emb", 32);
  ASSERT_TRUE(table.ok()) << table.error().text();
  // 64 codes of 4 bits make 8 words per row, and 64 / 32 gives two scales per row.
  EXPECT_EQ(table->weight.shape(), (std::vector<int32_t>{2, 8}));
  EXPECT_EQ(table->weight.dtype(), Dtype::U32);
  EXPECT_EQ(table->scales.shape(), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(table->scales.dtype(), Dtype::F16);
  EXPECT_EQ(table->biases.dtype(), Dtype::F16);

  DecodedTable d = decode(*table, 2, 64);
  // A constant group has no spread, yet its scale is a tiny negative number instead of zero. The
  // expected value takes the same trip through half precision, where -1e-7 becomes about -1.19e-7.
  EXPECT_EQ(d.scales[0], common::f16_to_f32(common::f32_to_f16(-1e-7f)));
  EXPECT_EQ(d.biases[0], 0.0f);
  EXPECT_EQ(d.biases[1], 1.0f);
  // Index 2 is row 1, group 0, the ramp. Its scale is positive and its bias is the low end, so
  // codes count upward from -1.0.
  EXPECT_GT(d.scales[2], 0.0f);
  EXPECT_EQ(d.biases[2], -1.0f);
  // Row 0 holds the two constant groups. With code 0 everywhere the bias alone carries the value,
  // 0.0 or 1.0.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(d.codes[i], 0u) << i;
  // Every value decodes to within one step of itself: half a step of rounding, more only where
  // the far end of the grid is clamped to code 15 (plus the half rounding of scale and bias).
  for (size_t r = 1; r < 2; ++r) {
    for (size_t c = 0; c < 64; ++c) {
      // Two groups per row: row 1, column 40 falls in group 1 * 2 + 40 / 32 = 3.
      size_t g = r * 2 + c / 32;
      float decoded = d.scales[g] * static_cast<float>(d.codes[r * 64 + c]) + d.biases[g];
      // The source table was written as F16, so the comparison is with the rounded value the
      // quantizer read, not with the original float.
      float stored = common::f16_to_f32(common::f32_to_f16(values[r * 64 + c]));
      EXPECT_NEAR(decoded, stored, std::fabs(d.scales[g]) + 0.02f) << r << "," << c;
    }
  }

  // The same table with groups as wide as the row, which leaves one scale and one bias per row.
  auto one_group = quantize_embedding_int4(w, "emb", 64);
  ASSERT_TRUE(one_group.ok());
  EXPECT_EQ(one_group->scales.shape(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(one_group->biases.shape(), (std::vector<int32_t>{2, 1}));
}

// A BF16 or F32 table quantizes by its values, exactly as an F16 table of the same values.
TEST(QuantizeEmbeddingInt4, ReadsTheStoredType) {
  std::vector<float> values(2 * 64);
  // Values run from -11 / 8 = -1.375 to 1.375 in steps of 0.125. F16, BF16 and F32 each hold these
  // exactly, so the three tables carry identical numbers and the results can be compared for
  // equality. The period of 23 does not divide the group of 32, so the groups start at different
  // points.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i % 23) - 11) / 8.0f;
  auto f16 = table_folder("F16", {2, 64}, values);
  Weights w16(f16->set, nullptr);
  const DecodedTable want = decode(quantize_embedding_int4(w16, "emb", 32).value(), 2, 64);
  for (const char* dtype : {"BF16", "F32"}) {
    auto f = table_folder(dtype, {2, 64}, values);
    Weights w(f->set, nullptr);
    auto table = quantize_embedding_int4(w, "emb", 32);
    ASSERT_TRUE(table.ok()) << dtype << ": " << table.error().text();
    const DecodedTable got = decode(*table, 2, 64);
    EXPECT_EQ(got.codes, want.codes) << dtype;
    EXPECT_EQ(got.scales, want.scales) << dtype;
    EXPECT_EQ(got.biases, want.biases) << dtype;
  }
}

// One case per kind of refusal. Each input passes the checks that come before the one under test,
// so the message identifies that check.
TEST(QuantizeEmbeddingInt4, Refusals) {
  {
    // 4 * 8 * 2 = 64 values, so the file itself is consistent and the rank is what gets refused.
    auto f = table_folder("F16", {4, 8, 2}, std::vector<float>(64, 0.5f));
    Weights w(f->set, nullptr);
    auto r = quantize_embedding_int4(w, "emb", 32);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Loader);
    EXPECT_EQ(r.error().text(), "emb.weight: expected 2-D, got shape [4, 8, 2]");
  }
  {
    // 48 columns leave a remainder of 16 in groups of 32.
    auto f = table_folder("F16", {2, 48}, std::vector<float>(96, 0.5f));
    Weights w(f->set, nullptr);
    auto r = quantize_embedding_int4(w, "emb", 32);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Quant);
    EXPECT_EQ(r.error().text(), "quantize_f16_affine_int4: cols=48 not divisible by group_size=32");
    // Zero must be caught before it is used as a divisor.
    ASSERT_ERROR_AND_MOVE(failure2, quantize_embedding_int4(w, "emb", 0));
    EXPECT_EQ(failure2.kind(), Error::Kind::Quant);
    // 12 divides 48 evenly, so the rule that groups be a multiple of eight is what refuses it.
    ASSERT_ERROR_AND_MOVE(failure3, quantize_embedding_int4(w, "emb", 12));
    EXPECT_EQ(failure3.kind(), Error::Kind::Quant);
  }
  {
    // Tables are read by their stored type: one of another type is refused by name.
    auto f = table_folder("I32", {3, 64}, std::vector<float>(192, 0.5f));
    // The shape [3, 64] passes the rank and group checks, and the byte count is checked after the
    // type, so the type decides.
    Weights w(f->set, nullptr);
    auto r = quantize_embedding_int4(w, "emb", 32);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "emb.weight: unsupported dtype I32 for a table to re-quantize (F16, BF16 or F32)");
  }
  {
    auto f = table_folder("F16", {1, 32}, std::vector<float>(32, 0.5f));
    Weights w(f->set, nullptr);
    // The lookup's own error comes back unchanged, with ".weight" appended to the prefix.
    ASSERT_ERROR_AND_MOVE(failure4, quantize_embedding_int4(w, "other", 32));
    EXPECT_EQ(failure4.text(), "tensor 'other.weight' not found in any open shard header");
  }
}

}  // namespace

/*
 * Checks how a shard index, which maps tensor names to shard files, is resolved into a kind for
 * each base tensor and into the layers of the paroquant scheme. The kind tests need only an index
 * built in memory, and reduce results and errors alike to one string. The paro tests also write a
 * safetensors file, because the krot count is read from a pairs tensor's shape when no configured
 * value is passed.
 */
#include "tessel/cli/commands/tensor_kinds.h"

#include <gtest/gtest.h>

#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace tessel::commands {
namespace {

// Puts all names in one shard that is never written to disk, so whatever is resolved from this
// index alone must not depend on reading a file.
loader::ShardIndex index_of(std::initializer_list<std::string> names, const std::string& shard = "s.safetensors") {
  loader::ShardIndex index;
  for (const auto& n : names) index.weight_map[n] = shard;
  return index;
}

// Keeps the resolver's order, so comparing the string checks that order too. Each entry ends in a
// space, the last one included, which is why the wanted strings do as well.
std::string kinds_text(const std::vector<ResolvedTensor>& resolved) {
  std::string out;
  for (const auto& t : resolved) out += t.base + "=" + std::string(tensor_kind_name(t.kind)) + " ";
  return out;
}

TEST(TensorKinds, ResolutionTable) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> tensors;
    std::string want;  // kinds in base order, or the error text
  };
  // The name lists stay valid because brace initialisation of these aggregates makes the backing
  // arrays live as long as the table; a constructor on Case would end that. In the last row
  // ".weight" loses its whole text and leaves an empty base, which sorts before "ght".
  const Case cases[] = {
      {"affine base", {"w.weight", "w.scales", "w.biases"}, "w=affine "},
      {"mxfp base", {"w.weight", "w.scales"}, "w=mxfp "},
      {"plain tensors, norms and bare names",
       {"a.weight", "norm", "x.weight", "z"},
       "a=plain norm=plain x=plain z=plain "},
      {"a plain tensor with scales beside it is mxfp", {"n", "n.scales"}, "n=mxfp "},
      {"AWQ-style rotated layer",
       {"l.qweight", "l.qzeros", "l.scales", "l.pairs", "l.theta", "l.channel_scales"},
       "l=paroquant "},
      {"orphan scales",
       {"a.weight", "b.scales"},
       "loader: orphaned .scales entry 'b.scales' has no corresponding .weight or plain tensor"},
      {"orphan biases",
       {"a.weight", "b.biases"},
       "loader: orphaned .biases entry 'b.biases' has no corresponding .weight or plain tensor"},
      {"biases without scales",
       {"w.weight", "w.biases"},
       "loader: tensor 'w' has .biases but no .scales \xE2\x80\x94 malformed snapshot"},
      {"a name shorter than a suffix is plain", {"ght", ".weight"}, "=plain ght=plain "},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_tensor_kinds(index_of(c.tensors));
    // An unexpected error becomes the compared text, so the failure output shows it next to the
    // row's name.
    const std::string got = resolved.ok() ? kinds_text(*resolved) : resolved.error().display();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TensorKinds, CompanionShardsAreRecorded) {
  loader::ShardIndex index;
  // Three different shards, so that a companion recorded with the weight's shard or with the other
  // companion's would show.
  index.weight_map = {{"w.weight", "a"}, {"w.scales", "b"}, {"w.biases", "c"}};
  auto resolved = resolve_tensor_kinds(index);
  ASSERT_TRUE(resolved.ok());
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].scales_shard, "b");
  EXPECT_EQ((*resolved)[0].biases_shard, "c");
}

loader::ShardIndex paro_index(std::initializer_list<std::string> prefixes, const std::string& shard) {
  loader::ShardIndex index;
  for (const auto& p : prefixes)
    for (const char* s : {".pairs", ".theta", ".channel_scales", ".qweight", ".qzeros", ".scales"})
      index.weight_map[p + s] = shard;
  return index;
}

// A shard holding one ".pairs" tensor of the given shape.
void write_pairs_shard(const std::filesystem::path& dir, const std::string& tensor, std::vector<uint64_t> shape) {
  // Starting at 1 makes an empty shape count as one element, while {3, 8} gives 24. The product
  // must be taken before the shape is moved into the writer.
  uint64_t elements = 1;
  for (uint64_t d : shape) elements *= d;
  testkit::SafetensorsWriter writer;
  // I16 takes two bytes an element, so {3, 8} needs 48 bytes of data.
  writer.add(tensor, "I16", std::move(shape), std::string(elements * 2, '\0'));
  writer.write(dir / "model.safetensors");
}

TEST(ParoResolution, KrotFromTheConfigOrTheFirstPairsShape) {
  testkit::TempDir tmp;
  write_pairs_shard(tmp.path(), "a.pairs", {3, 8});
  // Only "a.pairs" is in the file, though "b" is listed first here. Inference therefore succeeds
  // only if it reads the first prefix in sorted order.
  const loader::ShardIndex index = paro_index({"b", "a"}, "model.safetensors");

  // 5 differs from the 3 in the file, so the result shows which source won.
  auto configured = resolve_paro(tmp.path(), index, 5);
  ASSERT_TRUE(configured.ok()) << configured.error().display();
  EXPECT_EQ(configured->layers.size(), 2u);
  EXPECT_EQ(configured->krot_max(), 5u);

  auto inferred = resolve_paro(tmp.path(), index, std::nullopt);
  ASSERT_TRUE(inferred.ok()) << inferred.error().display();
  EXPECT_EQ(inferred->layers.at("a").krot, 3u);
  EXPECT_EQ(inferred->layers.at("b").krot, 3u) << "every layer takes the first prefix's count";
  EXPECT_EQ(inferred->layers.at("b").qzeros_shard, "model.safetensors");
}

TEST(ParoResolution, EmptyStateAndErrors) {
  testkit::TempDir tmp;
  auto none = resolve_paro(tmp.path(), index_of({"w.weight", "w.scales"}), std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->layers.empty());
  EXPECT_EQ(none->krot_max(), 0u);

  write_pairs_shard(tmp.path(), "a.pairs", {});
  auto empty_shape = resolve_paro(tmp.path(), paro_index({"a"}, "model.safetensors"), std::nullopt);
  ASSERT_FALSE(empty_shape.ok());
  EXPECT_EQ(empty_shape.error().display(), "loader: 'a.pairs' has empty shape \xE2\x80\x94 cannot infer krot");

  loader::ShardIndex missing_fifth = paro_index({"a"}, "model.safetensors");
  missing_fifth.weight_map.erase("a.qzeros");
  auto missing = resolve_paro(tmp.path(), missing_fifth, 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "loader: missing 'a.qzeros' in shard index");

  auto no_header_entry = resolve_paro(tmp.path(), paro_index({"b"}, "model.safetensors"), std::nullopt);
  ASSERT_FALSE(no_header_entry.ok());
  // Position 0 means the text starts with this prefix; the reader's own reason after it is left
  // open.
  EXPECT_EQ(no_header_entry.error().display().rfind("loader: cannot read tensor 'b.pairs': ", 0), 0u);

  auto no_shard = resolve_paro(tmp.path(), paro_index({"a"}, "absent.safetensors"), std::nullopt);
  EXPECT_FALSE(no_shard.ok());
}

}  // namespace
}  // namespace tessel::commands

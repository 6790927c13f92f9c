/*
 * Exercises the weight-loading helpers on small safetensors files written to a temporary
 * directory. The Weights tests write shards, open them as a set and look tensors up by name, with
 * or without an index; the fill byte of the tensors tells which shard answered. The other tests
 * hand made-up loaders, errors and config files to the helpers. Failures are compared by their
 * text, either whole or by the prefix that is pinned.
 */
#include "tessel/models/load_util/load_util.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "testkit/result_checks.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using testkit::TempDir;

// Each tensor is three U8 bytes of `fill`, so a test that gives every shard its own fill can tell
// from the data alone where a tensor was read.
void write_shard(const std::filesystem::path& path, const std::vector<std::string>& names, uint8_t fill) {
  testkit::SafetensorsWriter w;
  for (const auto& n : names) w.add(n, "U8", {3}, std::string(3, static_cast<char>(fill)));
  w.write(path);
}

// Opening is expected to succeed even when a header holds bad JSON: the corrupt-header test relies
// on that to get its failure later, from the lookup.
loader::ShardSet open_all(const std::filesystem::path& dir, std::vector<std::string> names) {
  auto set = loader::ShardSet::open_filenames(dir, std::move(names));
  EXPECT_TRUE(set.ok());
  return std::move(set).value();
}

// A projection that fails fails the whole feed-forward, and the ones loaded before it are freed
// (under the leak checker this is what shows they are).
TEST(LoadSwiglu, AFailedProjectionFailsTheBlockAndFreesTheOthers) {
  const std::vector<uint8_t> zeros(4 * 4 * sizeof(float), 0);
  std::vector<std::string> asked;
  auto load = [&](const std::string& stem) -> Result<layers::Linear> {
    asked.push_back(stem);
    // Only the third projection asked for fails, so two layers already exist when the error comes
    // back.
    if (stem.ends_with(".down_proj")) return common::fail(Error::loader("tensor '" + stem + "' not found"));
    return layers::Linear::dense(mlx::Array::from_bytes(zeros, {4, 4}, mlx::Dtype::F32).value());
  };
  ASSERT_ERROR_AND_MOVE(failure, load_swiglu(load, "model.layers.0.mlp"));
  EXPECT_EQ(failure.text(), "tensor 'model.layers.0.mlp.down_proj' not found");
  // The order is part of the check: gate, up, down, each asked for once with the block's stem in
  // front.
  EXPECT_EQ(asked, (std::vector<std::string>{"model.layers.0.mlp.gate_proj", "model.layers.0.mlp.up_proj",
                                             "model.layers.0.mlp.down_proj"}));
}

TEST(Weights, EmptyFacade) {
  loader::ShardSet none;
  Weights w(none, nullptr);
  // An absent tensor is a successful `false` from has, but an error from raw.
  EXPECT_FALSE(w.has("x").value());
  auto r = w.raw("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "tensor 'x' not found in any open shard header");
  ASSERT_ERROR_AND_MOVE(failure1, w.header(0));
  EXPECT_EQ(failure1.text(), "shard header index 0 out of range");
}

TEST(Weights, IndexFirstThenHeaderScan) {
  TempDir dir;
  write_shard(dir / "a.safetensors", {"t1", "t2"}, 1);
  write_shard(dir / "b.safetensors", {"t3"}, 2);
  auto set = open_all(dir.path(), {"a.safetensors", "b.safetensors"});
  loader::ShardIndex index;
  // t2 is left out of the index altogether, so it too can only be found through the headers.
  index.weight_map = {{"t1", "b.safetensors"}, {"t3", "b.safetensors"}};  // t1 is really in a
  Weights w(set, &index);

  auto t3 = w.raw("t3");
  ASSERT_TRUE(t3.ok());
  EXPECT_EQ(t3->data, std::vector<uint8_t>(3, 2));

  // The level is lowered for this one lookup and put to Info before the first ASSERT that follows,
  // since an ASSERT that fails leaves the test at once and would carry Debug into later tests.
  common::set_min_log_level(common::LogLevel::Debug);
  common::LogCapture capture;
  auto t1 = w.raw("t1");
  common::set_min_log_level(common::LogLevel::Info);
  ASSERT_TRUE(t1.ok());
  // Fill 1 is shard a's: the bytes come from where the tensor really is, not from b, where the
  // index places it.
  EXPECT_EQ(t1->data, std::vector<uint8_t>(3, 1));
  EXPECT_EQ(t1->shape, std::vector<uint64_t>{3});
  auto scans = capture.find("tensor located by header scan");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(*scans[0].field("shard"), "a.safetensors");
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "header omits the tensor"));

  EXPECT_TRUE(w.has("t2").value());
  EXPECT_FALSE(w.has("t9").value());
  ASSERT_ERROR_AND_MOVE(failure2, w.header(2));
  EXPECT_EQ(failure2.text(), "shard header index 2 out of range");
  // A slot, once filled, is kept: the same header object answers again.
  EXPECT_EQ(w.header(1).value(), w.header(1).value());
}

TEST(Weights, CorruptEarlierHeaderFailsTheWalk) {
  TempDir dir;
  testkit::write_bytes(dir / "a.safetensors", testkit::raw_safetensors("{not json}", ""));
  // The wanted tensor sits in a readable shard, but behind the broken one in the set's order. The
  // lookup must report the error rather than skip a and answer from b.
  write_shard(dir / "b.safetensors", {"t"}, 1);
  auto set = open_all(dir.path(), {"a.safetensors", "b.safetensors"});
  Weights w(set, nullptr);
  auto has = w.has("t");
  ASSERT_FALSE(has.ok());
  // `rfind(prefix, 0) == 0` is a starts-with test; what the parser adds after the prefix is left
  // open.
  EXPECT_EQ(std::string(has.error().text()).rfind("cannot parse safetensors header in a.safetensors: ", 0), 0u);
}

TEST(LoadUtil, ClassifyLoadOom) {
  auto oom = classify_load_oom(Error::mlx("Metal: Insufficient Memory for buffer"));
  ASSERT_EQ(oom.kind(), Error::Kind::Oom);
  EXPECT_EQ(oom.oom_detail()->phase, OomPhase::LoadWeights);
  EXPECT_EQ(oom.oom_detail()->msg, "Metal: Insufficient Memory for buffer");
  EXPECT_FALSE(oom.oom_detail()->requested_bytes);
  // An MLX error without a memory message keeps its kind, and so does a loader error whose text
  // speaks of allocation.
  EXPECT_EQ(classify_load_oom(Error::mlx("shape mismatch")).kind(), Error::Kind::Mlx);
  EXPECT_EQ(classify_load_oom(Error::loader("failed to allocate")).kind(), Error::Kind::Loader);
}

TEST(LoadUtil, ReadRawConfig) {
  TempDir dir;
  auto missing = read_raw_config(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::string(missing.error().text()).rfind("cannot read ", 0), 0u);
  dir.write("config.json", R"({"b": 1, "a": {"x": [1, 2]}})");
  auto raw = read_raw_config(dir.path());
  ASSERT_TRUE(raw.ok());
  // "b" comes first as in the file; a map sorted by key would begin with "a".
  EXPECT_EQ(raw->begin().key(), "b");
  EXPECT_EQ((*raw)["a"]["x"][1], 2);
  dir.write("config.json", "{");
  ASSERT_ERROR_AND_MOVE(failure3, read_raw_config(dir.path()));
  EXPECT_EQ(std::string(failure3.text()).rfind("malformed config.json: ", 0), 0u);
}

}  // namespace

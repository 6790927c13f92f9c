/*
 * Checks how a model folder's shards are found, opened and read, using small safetensors files
 * written into temporary folders. The cases follow the loader's own order: an index is loaded from
 * the folder, its shards are opened as a set, and tensors are looked up through the weight map and
 * the open shards together. Along the way they pin the exact bounds, the error texts and the log
 * events, and which links a shard may be opened through. The helpers at the top write the shards
 * and indexes and pull the text out of failed results.
 */
#include "tessel/loader/shards.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/log.h"
#include "tessel/loader/tensors.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tessel::loader;
using testkit::TempDir;

std::string f32_bytes(std::vector<float> v) { return testkit::bytes_of(v); }

// A shard holding the named tensors, each a [2] F32 tensor.
void write_shard(const fs::path& path, std::vector<std::string> names) {
  testkit::SafetensorsWriter w;
  // The values depend on a tensor's place in the list: for names w1 and w2, w1 holds 1.0 and 1.5
  // and w2 holds 2.0 and 2.5. Tests that compare bytes rely on this.
  float x = 1.0f;
  for (auto& n : names) {
    w.add(n, "F32", {2}, f32_bytes({x, x + 0.5f}));
    x += 1.0f;
  }
  w.write(path);
}

// Writes under the one file name the loader looks for, so a second call in the same folder
// replaces the first index. total_size is 16 whatever the map holds.
void write_index(const fs::path& dir, const nlohmann::json& weight_map) {
  testkit::write_bytes(dir / "model.safetensors.index.json",
                       nlohmann::json{{"metadata", {{"total_size", 16}}}, {"weight_map", weight_map}}.dump());
}

// An unexpected success is recorded as a failure and gives an empty string, so error() is not
// called on a result that holds a value.
std::string error_text(const auto& result) {
  EXPECT_FALSE(result.ok());
  return result.ok() ? std::string() : std::string(result.error().text());
}

TEST(ShardIndex, ChoosesIndexOverSingleFile) {
  TempDir dir;
  write_shard(dir / "model.safetensors", {"a", "b"});
  auto single = load_shard_index(dir.path());
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->weight_map, (std::map<std::string, std::string>{{"a", "model.safetensors"}, {"b", "model.safetensors"}}));
  EXPECT_TRUE(single->metadata.is_null());

  // model.safetensors is still in the folder with its two tensors, so a map of one entry proves
  // that the index was used and the two sources were not merged.
  write_index(dir.path(), {{"z", "s.safetensors"}});
  auto indexed = load_shard_index(dir.path());
  ASSERT_TRUE(indexed.ok());
  EXPECT_EQ(indexed->weight_map.size(), 1u);
  EXPECT_EQ(indexed->metadata["total_size"], 16);

  TempDir empty;
  EXPECT_EQ(error_text(load_shard_index(empty.path())),
            "neither " + (empty / "model.safetensors.index.json").string() + " nor " +
                (empty / "model.safetensors").string() + " found in " + empty.path().string());
}

TEST(ShardIndex, RejectsMalformedIndexes) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  TempDir dir;
  const std::string path = (dir / "model.safetensors.index.json").string();
  // The expected texts are prefixes. For the truncated JSON only the part up to the path is fixed,
  // which leaves the parser's own wording free to change.
  const Case cases[] = {
      {"[]", "malformed " + path + ": invalid type: sequence, expected a map at line 1 column 0"},
      {"{\"weight_map\": {}", "malformed " + path + ": "},
      {"{}", "missing 'weight_map' in " + path},
      {R"({"weight_map": []})", "'weight_map' is not an object in " + path},
      {R"({"weight_map": {"a": "s.safetensors", "b": 3}})", "weight_map value for 'b' is not a string in " + path},
      {R"({"weight_map": {"a": "../other.safetensors"}})", "weight_map entry for 'a' names shard '../other.safetensors'"},
      {R"({"weight_map": {"a": "/etc/x.safetensors"}})", "weight_map entry for 'a' names shard '/etc/x.safetensors'"},
      {R"({"weight_map": {"a": ""}})", "weight_map entry for 'a' names shard ''"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, because the expected texts were built with this one
    // path.
    testkit::write_bytes(path, c.text);
    std::string text = error_text(load_shard_index(dir.path()));
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.text << " -> " << text;
  }
  // A repeated key keeps its last value.
  testkit::write_bytes(path, R"({"weight_map": {"a": "x.safetensors", "a": "y.safetensors"}})");
  EXPECT_EQ(load_shard_index(dir.path())->weight_map.at("a"), "y.safetensors");
}

TEST(ShardIndex, EntryAndShardBounds) {
  TempDir dir;
  // The shard number wraps around, so with at least as many entries as shards the map names
  // exactly that many distinct files: 600 entries over 513 shards use s0 to s512.
  auto map_of = [](size_t entries, size_t shards) {
    nlohmann::json map = nlohmann::json::object();
    for (size_t i = 0; i < entries; ++i) map["t" + std::to_string(i)] = "s" + std::to_string(i % shards) + ".safetensors";
    return map;
  };
  // The bound is inclusive: exactly MAX_TENSORS entries load, and one more fails below.
  write_index(dir.path(), map_of(MAX_TENSORS, 1));
  EXPECT_TRUE(load_shard_index(dir.path()).ok());

  auto too_many = map_of(MAX_TENSORS + 1, 1);
  too_many["t0"] = 7;  // never examined: the count fails first
  write_index(dir.path(), too_many);
  // The capture has to exist before the failing load, and it stays alive to collect the
  // shard-count event further down.
  common::LogCapture capture;
  const std::string path = (dir / "model.safetensors.index.json").string();
  EXPECT_EQ(error_text(load_shard_index(dir.path())), "weight_map has 65537 entries (max 65536) in " + path);
  EXPECT_TRUE(capture.contains(common::LogLevel::Error, "weight_map exceeds MAX_TENSORS bound"));

  // 600 entries are far below the tensor bound, so only the number of distinct shards decides this
  // pair: 512 pass, 513 fail.
  write_index(dir.path(), map_of(600, 512));
  EXPECT_TRUE(load_shard_index(dir.path()).ok());
  write_index(dir.path(), map_of(600, 513));
  EXPECT_EQ(error_text(load_shard_index(dir.path())), "index references 513 distinct shards (max 512) in " + path);
  auto events = capture.find("shard count exceeds MAX_SHARDS bound");
  // One event for two loads shows that the load at exactly 512 shards logged nothing. The check is
  // fatal because events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("got"), "513");
}

TEST(ShardSet, OpensIndexedShardsAndFailsOnTheFirstMissing) {
  TempDir dir;
  ShardIndex empty;
  // An index without entries is not an error; it opens as an empty set.
  auto none = ShardSet::open(dir.path(), empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->shards.empty());

  write_shard(dir / "b.safetensors", {"y"});
  ShardIndex index;
  // Both d and c are missing, and tensor x, which comes first in the map, names d. The error must
  // still name c, so the first missing shard is the first by file name, not by tensor name.
  index.weight_map = {{"x", "d.safetensors"}, {"y", "b.safetensors"}, {"z", "c.safetensors"}};
  EXPECT_EQ(error_text(ShardSet::open(dir.path(), index)),
            "cannot open " + (dir / "c.safetensors").string() + ": No such file or directory");

  for (int i = 0; i < 10; ++i) write_shard(dir / ("s" + std::to_string(i) + ".safetensors"), {"t" + std::to_string(i)});
  ShardIndex ten;
  for (int i = 0; i < 10; ++i) ten.weight_map["t" + std::to_string(i)] = "s" + std::to_string(i) + ".safetensors";
  auto set = ShardSet::open(dir.path(), ten);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->shards.size(), 10u);
  EXPECT_EQ(set->shards.begin()->first, "s0.safetensors");
  // The thread count follows the number of shards while that is small and is held at 4 for ten
  // shards.
  EXPECT_EQ(shard_open_threads(1), 1u);
  EXPECT_EQ(shard_open_threads(2), 2u);
  EXPECT_EQ(shard_open_threads(10), 4u);
}

TEST(ShardSet, OpenDirTakesSafetensorsFilesOnly) {
  TempDir dir;
  dir.write("config.json", "{}");
  dir.write("model.safetensors.index.json", "{}");
  // The index file's name contains .safetensors but ends in .json, so it must not be taken for a
  // shard.
  EXPECT_EQ(error_text(ShardSet::open_dir(dir.path())), "no *.safetensors shards found in " + dir.path().string());
  // std::filesystem treats a name like this as having no extension, so a filter built on
  // extension() would miss the file; the match has to be on the end of the name.
  write_shard(dir / ".safetensors", {"a"});
  write_shard(dir / "w.safetensors", {"b"});
  auto set = ShardSet::open_dir(dir.path());
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->shards.size(), 2u);
  EXPECT_TRUE(set->shards.count(".safetensors"));
}

TEST(ShardHandle, RefusesLinksOutOfTheFolderAndTruncatedFiles) {
  TempDir outside;
  write_shard(outside / "elsewhere.safetensors", {"a"});
  TempDir dir;
  write_shard(dir / "real.safetensors", {"a"});
  fs::create_symlink(outside / "elsewhere.safetensors", dir / "out.safetensors");
  // A relative target is resolved from the link's own folder, so this link stays inside, while the
  // one above leads into another temporary folder.
  fs::create_symlink("real.safetensors", dir / "in.safetensors");

  EXPECT_TRUE(ShardHandle::open(dir.path(), "in.safetensors").ok());
  EXPECT_NE(error_text(ShardHandle::open(dir.path(), "out.safetensors")).find("outside the model folder"), std::string::npos);
  // No file exists at this path, yet the error is about leaving the folder and not about a missing
  // file.
  EXPECT_NE(error_text(ShardHandle::open(dir.path(), "../x.safetensors")).find("leads outside the model folder"),
            std::string::npos);

  // Header length says 1000 bytes, the file holds far fewer.
  std::string truncated = testkit::raw_safetensors("{}", "");
  // The file starts with the header length in little-endian order, so the low bytes 0xE8 and 0x03
  // give 232 + 3 × 256 = 1000.
  truncated[0] = static_cast<char>(0xE8);
  truncated[1] = 0x03;
  testkit::write_bytes(dir / "short.safetensors", truncated);
  EXPECT_NE(error_text(ShardHandle::open(dir.path(), "short.safetensors")).find("shorter than its header length"),
            std::string::npos);

  testkit::write_bytes(dir / "empty.safetensors", "");
  auto empty = ShardHandle::open(dir.path(), "empty.safetensors");
  // A file of zero bytes opens, unlike the short one above, and fails only when its header is
  // parsed.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes().size(), 0u);
  EXPECT_EQ(error_text(empty->safetensors()).rfind("cannot parse safetensors header in empty.safetensors: ", 0), 0u);
}

// The process's file-backed resident kilobytes.
long rss_file_kb() {
  std::ifstream status("/proc/self/status");
  // The first eight characters are the label itself; stol then skips the blanks before the number
  // and stops at the unit after it.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  // Reached when the status file or the line is absent. The caller requires a positive reading, so
  // its test stops there instead of comparing meaningless numbers.
  return -1;
}

// A tensor copied out lets its mapped pages go: they leave the process's resident set, and the
// bytes read the same afterwards. Bytes outside the mapping (a heap buffer) are left alone.
TEST(ShardHandle, ReleasedPagesLeaveTheResidentSetAndReadTheSame) {
  TempDir dir;
  std::vector<float> values(2 << 20);  // 8 MiB
  // No value is zero, so a page that came back zero-filled would fail the comparison.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) + 0.5f;
  testkit::SafetensorsWriter w;
  w.add("w", "F32", {static_cast<uint64_t>(values.size())}, f32_bytes(values));
  w.write(dir / "model.safetensors");
  auto handle = ShardHandle::open(dir.path(), "model.safetensors");
  ASSERT_TRUE(handle.ok());
  auto header = handle->safetensors();
  ASSERT_TRUE(header.ok());
  const auto found = header->find("w");
  ASSERT_TRUE(found.has_value());
  const std::span<const uint8_t> bytes = found->data;
  // memcmp below reads bytes.size() bytes from both sides, so a longer span would run past the end
  // of values.
  ASSERT_EQ(bytes.size(), values.size() * 4);
  auto matches = [&] { return std::memcmp(bytes.data(), values.data(), bytes.size()) == 0; };

  ASSERT_TRUE(matches());  // every page read in
  const long before = rss_file_kb();
  ASSERT_GT(before, 0);
  handle->release_pages(bytes);
  // This reading must come before the next matches(), which touches every page and brings them all
  // back into memory.
  const long after = rss_file_kb();
  // Of the 8 MiB mapped at least 6 MiB must go. The other 2 MiB leave room for pages only partly
  // covered by the tensor and for changes in the process's other mapped files.
  EXPECT_LT(after, before - 6 * 1024) << "before " << before << " kB, after " << after << " kB";
  EXPECT_TRUE(matches());

  std::vector<float> heap(values);
  // On Linux, discarded heap pages would read back as zeros, so comparing with values afterwards
  // shows whether this range was left alone.
  handle->release_pages(std::span(reinterpret_cast<const uint8_t*>(heap.data()), heap.size() * 4));
  EXPECT_EQ(heap, values);
}

TEST(ShardHandle, CacheSnapshotLinksStayInsideTheirRepository) {
  // <cache>/models--org--m/snapshots/rev/<file> -> ../../blobs/<hash>, as the hub's cache lays
  // a revision out; a link that leaves the repository is refused all the same.
  TempDir cache;
  fs::path repository = cache / "models--org--m";
  fs::path snapshot = repository / "snapshots" / "rev";
  fs::path nested = snapshot / "sub";
  fs::create_directories(repository / "blobs");
  fs::create_directories(nested);
  fs::create_directories(cache / "models--org--other" / "blobs");
  // This name begins with the whole name of the real repository, so a check that compares paths as
  // plain text prefixes would wrongly let the link to it through.
  fs::create_directories(cache / "models--org--m-like");
  write_shard(repository / "blobs" / "abc123", {"a"});
  write_shard(cache / "models--org--other" / "blobs" / "def456", {"a"});
  write_shard(cache / "models--org--m-like" / "x", {"a"});
  write_shard(cache / "loose.safetensors", {"a"});
  fs::create_symlink("../../blobs/abc123", snapshot / "model.safetensors");
  // This link sits one folder deeper than the one above and needs one more step up to reach the
  // same blob.
  fs::create_symlink("../../../blobs/abc123", nested / "model.safetensors");
  // From snapshots/rev three steps up lead to the cache folder itself, so this link and the two
  // after it end outside the repository. Their targets are real shards, so a refusal cannot come
  // from a missing file.
  fs::create_symlink("../../../models--org--other/blobs/def456", snapshot / "other.safetensors");
  fs::create_symlink("../../../models--org--m-like/x", snapshot / "like.safetensors");
  fs::create_symlink("../../../loose.safetensors", snapshot / "loose.safetensors");
  // A link to the snapshot folder opens the same way.
  fs::create_symlink(snapshot, cache / "model-link");

  struct Case {
    fs::path folder;
    std::string name;
    bool opens;
  };
  const Case cases[] = {
      {snapshot, "model.safetensors", true},
      {nested, "model.safetensors", true},
      {cache / "model-link", "model.safetensors", true},
      {snapshot, "other.safetensors", false},
      {snapshot, "like.safetensors", false},
      {snapshot, "loose.safetensors", false},
  };
  for (const auto& c : cases) {
    auto shard = ShardHandle::open(c.folder, c.name);
    EXPECT_EQ(shard.ok(), c.opens) << c.folder << " " << c.name;
    if (!c.opens) {
      EXPECT_NE(error_text(shard).find("outside the model folder"), std::string::npos);
    }
  }

  // Outside a snapshot layout, a folder named like a repository gets no wider reach.
  fs::path plain = cache / "models--org--plain" / "folder";
  fs::create_directories(plain);
  fs::create_directories(cache / "models--org--plain" / "blobs");
  write_shard(cache / "models--org--plain" / "blobs" / "h", {"a"});
  fs::create_symlink("../blobs/h", plain / "model.safetensors");
  // The blob exists and the link resolves to it, but the opened folder is not under snapshots, so
  // the reach stays at the folder itself.
  EXPECT_FALSE(ShardHandle::open(plain, "model.safetensors").ok());
}

TEST(TensorView, FoundMissingAndWrongShard) {
  TempDir dir;
  write_shard(dir / "a.safetensors", {"w1", "w2"});
  ShardIndex index;
  // Each name stands for one outcome: w1 is in the index and the shard, w2 only in the shard, w3
  // only in the index, and w4 names a shard that is not open.
  index.weight_map = {{"w1", "a.safetensors"}, {"w3", "a.safetensors"}, {"w4", "gone.safetensors"}};
  // The file is named directly because opening through this index would fail on gone.safetensors.
  auto set = ShardSet::open_filenames(dir.path(), {"a.safetensors"});
  ASSERT_TRUE(set.ok());

  auto found = view(set->shards, index.weight_map, "w1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->dtype, StDtype::F32);
  EXPECT_EQ(found->shape, std::vector<uint64_t>{2});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->data.data()), found->data.size()), f32_bytes({1.0f, 1.5f}));

  common::LogCapture capture;
  // view_discriminated reports a miss as a successful result with a kind, while view turns the
  // same miss into an error.
  EXPECT_EQ(view_discriminated(set->shards, index.weight_map, "w2")->kind, ViewOutcome::Kind::NotInIndex);
  EXPECT_EQ(error_text(view(set->shards, index.weight_map, "w2")), "tensor 'w2' not found in shard index");
  EXPECT_EQ(view_discriminated(set->shards, index.weight_map, "w4")->kind, ViewOutcome::Kind::WrongShard);
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "shard index references a shard that is not open"));
  EXPECT_EQ(error_text(view(set->shards, index.weight_map, "w3")),
            "tensor 'w3' not found in the shard 'a.safetensors' its index entry names");
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "shard index points at a shard whose header omits the tensor"));
  // The open shard does hold w1, but without an index entry the shards are not searched.
  EXPECT_EQ(view_discriminated(set->shards, {}, "w1")->kind, ViewOutcome::Kind::NotInIndex);
}

TEST(TensorView, SizesBeyond32BitsAreRefused) {
  // 3000000000 is above the int32_t maximum of 2147483647. The data is left empty because the
  // conversion concerns only the shape.
  MappedTensor t{"big", StDtype::U8, {2, 3000000000ull}, {}};
  EXPECT_NE(error_text(t.shape_i32()).find("3000000000"), std::string::npos);
  MappedTensor ok{"small", StDtype::U8, {2, 3}, {}};
  EXPECT_EQ(ok.shape_i32().value(), (std::vector<int32_t>{2, 3}));
}

}  // namespace

/*
 * Checks how a cached prompt entry becomes a spill job, and how the spill and hydrate sides are
 * installed on a PromptCache. The spill tests build an entry with layered(), wrap it in a Slot and
 * pass it to SsdSpillSink, whose FakeSpiller appends the finished job to a vector the test owns.
 * The fake layers carry flags and lengths, so a test can tell the copies in a job from the
 * originals in the slot. The install test uses FakeBackend, which hands out a counting sink and
 * either a hydrator or an error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "fake_entry.h"
#include "tessel/models/prompt_cache/reuse_rules.h"
#include "tessel/models/prompt_cache/ssd_hooks.h"

namespace tessel::models {
namespace {

using testing::entry_of;
using testing::FakeEntry;
using testing::FakeQuant;
using testing::prompt_of;

// Layer caches that count their copies and evaluations and can be told to fail.
struct FakeLayer {
  int id = 0;
  bool fail_clone = false;
  bool fail_eval = false;
  // Copied along with the rest of the layer, so a clone that is evaluated afterwards leaves the
  // flag of its source false.
  bool evaluated = false;
  int32_t length = 0;  // the positions the layer holds
  int32_t offset() const { return length; }
  Result<void> truncate_to(int32_t n) {
    length = n;
    return {};
  }
  Result<FakeLayer> try_deep_clone() const {
    if (fail_clone) return common::fail(Error::other("clone failed"));
    return FakeLayer(*this);
  }
  Result<void> eval_gpu_state() {
    if (fail_eval) return common::fail(Error::other("eval failed"));
    evaluated = true;
    return {};
  }
  // Sets the same flag as eval_gpu_state and fails on the same switch, so a test passes or fails
  // alike whichever of the two the sink calls.
  Result<void> eval_for_spill() { return eval_gpu_state(); }
};

struct LayeredEntry : FakeEntry {
  using Quant = FakeQuant;
  std::vector<FakeLayer> layers;
  std::vector<FakeLayer> linear;
  size_t blocks = 0;  // the leading blocks the layers' states stand for
  std::span<const FakeLayer> layer_caches() const { return layers; }
  std::span<const FakeLayer> linear_caches() const { return linear; }
  size_t spill_blocks() const { return blocks; }
  Result<LayeredEntry> deep_clone() const { return LayeredEntry(*this); }
  Result<LayeredEntry> prepare_reuse(ReuseMode, uint64_t) const { return LayeredEntry(*this); }
};

using Job = SpillJobOf<LayeredEntry>;

// Holds a pointer to the job list because the sink takes the spiller by value: jobs pushed through
// the sink's own copy still land in the test's vector, which has to outlive the sink.
struct FakeSpiller {
  std::vector<Job>* jobs;
  std::string model_id() const { return "org/model"; }
  uint64_t layout_key() const { return 77; }
  void try_spill(Job job) { jobs->push_back(std::move(job)); }
};

// Builds an entry whose layers each hold the whole prompt. Layers get ids from 0 and linear states
// ids from 100, so a job's states can be told apart by id.
LayeredEntry layered(size_t prompt_len, size_t n_layers, size_t n_linear) {
  LayeredEntry e;
  // Assigns the FakeEntry part alone; layers, linear and blocks keep their defaults and are filled
  // in below.
  static_cast<FakeEntry&>(e) = entry_of(prompt_of(prompt_len));
  for (size_t i = 0; i < n_layers; ++i) {
    e.layers.push_back(FakeLayer{static_cast<int>(i)});
    e.layers.back().length = static_cast<int32_t>(prompt_len);
  }
  for (size_t i = 0; i < n_linear; ++i) e.linear.push_back(FakeLayer{static_cast<int>(100 + i)});
  // Recurrent states are kept after the blocks before the prompt's last token.
  e.blocks = n_linear > 0 ? recurrent_state_blocks(prompt_len) : e.hashes.size();
  return e;
}

TEST(SsdSpillSink, BuildsOneEvaluatedJob) {
  std::vector<Job> jobs;
  SsdSpillSink<LayeredEntry, FakeSpiller> sink(FakeSpiller{&jobs});
  // 600 tokens hold two full blocks of 256, and the blocks before the last token are also two (599
  // / 256), so the key expected below is the last hash even though the entry has recurrent states.
  Slot<LayeredEntry> slot{layered(600, 3, 2), 1, 1};
  sink.spill(slot);
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs[0];
  EXPECT_EQ(job.model_id, "org/model");
  EXPECT_EQ(job.layout_key, 77u);
  EXPECT_EQ(job.key, slot.entry.hashes.back());
  EXPECT_EQ(job.kv_quant, FakeQuant{});
  ASSERT_EQ(job.caches.size(), 3u);
  ASSERT_EQ(job.linear_states.size(), 2u);
  // The second linear state has id 101, which shows that the order of the states is kept.
  EXPECT_EQ(job.linear_states[1].id, 101);
  for (const auto& c : job.caches) EXPECT_TRUE(c.evaluated);
  EXPECT_FALSE(slot.entry.layers[0].evaluated) << "the slot itself is never touched";
}

// A block stands for the blocks its states were kept after: every full block of plain layers,
// which go whole; with recurrent states, the blocks before the prompt's last token, and the layer
// caches are cut back to them so that the block holds one position throughout.
TEST(SsdSpillSink, KeysTheBlockByWhereItsStatesStand) {
  struct Case {
    size_t prompt_len, n_linear;
    size_t key_block;  // index of the hash the job carries
    int32_t layer_length;
  };
  // With blocks of 256 tokens, 600 plain tokens give two full blocks, so hash index 1, and keep
  // their length of 600. With states, 769 tokens give 768 / 256 = 3 blocks, so index 2 and length
  // 768, while 768 tokens give 767 / 256 = 2, so index 1 and length 512.
  for (const Case& c : {Case{512, 0, 1, 512}, Case{600, 0, 1, 600}, Case{512, 2, 0, 256}, Case{800, 2, 2, 768},
                        Case{769, 2, 2, 768}, Case{768, 2, 1, 512}}) {
    SCOPED_TRACE(std::to_string(c.prompt_len) + " tokens, " + std::to_string(c.n_linear) + " states");
    std::vector<Job> jobs;
    SsdSpillSink<LayeredEntry, FakeSpiller> sink(FakeSpiller{&jobs});
    Slot<LayeredEntry> slot{layered(c.prompt_len, 2, c.n_linear), 1, 1};
    sink.spill(slot);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].key, slot.entry.hashes.at(c.key_block));
    EXPECT_EQ(jobs[0].linear_states.size(), c.n_linear);
    for (const auto& layer : jobs[0].caches) EXPECT_EQ(layer.length, c.layer_length);
    EXPECT_EQ(slot.entry.layers[0].length, static_cast<int32_t>(c.prompt_len)) << "the slot itself is never cut";
  }
  // States kept nowhere on a block boundary (a prompt of one block, or a prefill that kept none).
  std::vector<Job> jobs;
  SsdSpillSink<LayeredEntry, FakeSpiller> sink(FakeSpiller{&jobs});
  // 256 tokens with a state leave 255 / 256 = 0 blocks before the last token, so there is no hash
  // to key a job by.
  sink.spill({layered(256, 2, 1), 1, 1});
  auto none_kept = layered(600, 2, 1);
  // The prompt still has two block hashes; it is the zero count of kept blocks that has to stop
  // the spill here.
  none_kept.blocks = 0;
  sink.spill({none_kept, 1, 2});
  EXPECT_TRUE(jobs.empty());
}

TEST(SsdSpillSink, SkipsWithoutKeyOrOnFailure) {
  common::LogCapture logs;
  std::vector<Job> jobs;
  SsdSpillSink<LayeredEntry, FakeSpiller> sink(FakeSpiller{&jobs});
  sink.spill({layered(100, 2, 0), 1, 1});  // no full block: silently nothing
  // 300 tokens do hold one full block, so the missing quant is the sole reason for this entry to
  // be skipped.
  auto no_quant = layered(300, 2, 0);
  no_quant.quant.reset();
  sink.spill({no_quant, 1, 2});
  // Has to run before the failing cases below, since those do log.
  EXPECT_TRUE(logs.events().empty());

  auto bad_clone = layered(300, 2, 0);
  // The failure sits in the second layer, after the first has been cloned, so a partly built job
  // must be dropped as a whole.
  bad_clone.layers[1].fail_clone = true;
  sink.spill({bad_clone, 1, 3});
  auto bad_eval = layered(300, 1, 1);
  // Here the recurrent state fails and the plain layer would succeed: one failed evaluation of
  // either kind is enough to drop the job.
  bad_eval.linear[0].fail_eval = true;
  sink.spill({bad_eval, 1, 4});
  EXPECT_TRUE(jobs.empty());
  const auto clone_warn = logs.find("kv-spill: cache clone failed, skipping spill");
  ASSERT_EQ(clone_warn.size(), 1u);
  EXPECT_EQ(*clone_warn[0].field("model_id"), "org/model");
  EXPECT_EQ(logs.find("kv-spill: eval failed, skipping spill").size(), 1u);
}

struct CountingSink final : SpillSink<FakeEntry> {
  // The counter lives in the backend, so the test can still read it after the sink has been handed
  // over as a unique_ptr.
  explicit CountingSink(int* spills) : spills(spills) {}
  void spill(const Slot<FakeEntry>&) override { *spills += 1; }
  int* spills;
};

// Answers each lookup with success and an empty optional, which is a miss and not an error.
struct NoHydrate final : SsdHydrate<FakeEntry> {
  Result<std::optional<FakeEntry>> hydrate(std::span<const uint32_t>) override { return std::optional<FakeEntry>{}; }
};

struct FakeBackend final : SsdTierBackend<FakeEntry> {
  bool open_fails = false;
  int spawned = 0;
  int spills = 0;
  std::unique_ptr<SpillSink<FakeEntry>> spawn_spiller(const AttachParams<FakeQuant>&) override {
    spawned += 1;
    return std::make_unique<CountingSink>(&spills);
  }
  Result<std::unique_ptr<SsdHydrate<FakeEntry>>> open_hydrator(const AttachParams<FakeQuant>&) override {
    if (open_fails) return common::fail(Error::other("index locked"));
    return std::unique_ptr<SsdHydrate<FakeEntry>>(std::make_unique<NoHydrate>());
  }
};

TEST(InstallSsdSinks, FailedHydratorOpenLeavesTheCacheSpillOnly) {
  common::LogCapture logs;
  // Room for one entry, so the second push below evicts the first and gives exactly one spill.
  PromptCache<FakeEntry> cache(1, 1 << 20, PrefixIndexKind::Linear);
  FakeBackend backend;
  backend.open_fails = true;
  install_ssd_sinks(cache, AttachParams<FakeQuant>{"org/model", {}, 5, false}, backend);
  EXPECT_FALSE(cache.has_hydrate_source());
  const auto warn = logs.find("SSD hydrator open failed; spill-only for this run");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("namespace"), "org/model");
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 1))));
  ASSERT_TRUE(cache.push(entry_of(prompt_of(300, 2))));
  EXPECT_EQ(backend.spills, 1) << "evictions still spill";

  backend.open_fails = false;
  install_ssd_sinks(cache, AttachParams<FakeQuant>{"org/model", {}, 5, false}, backend);
  EXPECT_TRUE(cache.has_hydrate_source());
  // Each install call spawned one spiller, including the first, whose hydrator could not be
  // opened.
  EXPECT_EQ(backend.spawned, 2);
}

}  // namespace
}  // namespace tessel::models

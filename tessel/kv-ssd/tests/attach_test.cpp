// The family-neutral attach: layout keys, namespace budgets and the namespace's maintenance.

#include "tessel/kv-ssd/attach.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "common/sqlite.h"

#include "common/log.h"
#include "tessel/core/paths.h"
#include "tessel/kv-ssd/hooks.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "test_home.h"

namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
using tessel::kv_ssd::SsdTierConfig;

// Initialised with the other static objects, not inside a test; nothing reads the name, hence
// maybe_unused.
[[maybe_unused]] const fs::path& kHome = blocktest::test_home();

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(SsdAttach, LayoutKeys) {
  const kq::KvQuant k8v4(kq::KvQuant::Kind::K8V4);
  // The key is pinned as a literal, so a change to the hashed text or to the hash shows up here.
  // The text joins the arguments with colons: with an empty first argument it is ":36:8:128:k8v4",
  // which the last check hashes directly.
  EXPECT_EQ(tessel::kv_ssd::layout_key("Qwen3ForCausalLM", 36, 8, 128, k8v4), 0x23a356bf3637b419ull);
  EXPECT_NE(tessel::kv_ssd::layout_key("Qwen3ForCausalLM", 36, 8, 128, kq::KvQuant(kq::KvQuant::Kind::K8V8)),
            0x23a356bf3637b419ull);
  EXPECT_NE(tessel::kv_ssd::layout_key("Qwen2ForCausalLM", 36, 8, 128, k8v4), 0x23a356bf3637b419ull);
  const std::string text = ":36:8:128:k8v4";
  EXPECT_EQ(tessel::kv_ssd::layout_key("", 36, 8, 128, k8v4),
            tessel::models::fnv1a64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

TEST(SsdAttach, NamespaceBudgets) {
  struct Case {
    uint64_t p, g;
    std::optional<uint64_t> budget;
  };
  // A zero budget sets no limit, and of two non-zero ones the smaller wins: 10 and 4 GiB give 4, 0
  // and 4 give 4, and two zeros give no budget at all.
  for (const Case& c : {Case{10 * kGiB, 0, 10 * kGiB}, Case{10 * kGiB, 4 * kGiB, 4 * kGiB}, Case{0, 4 * kGiB, 4 * kGiB},
                        Case{2 * kGiB, 4 * kGiB, 2 * kGiB}, Case{0, 0, std::nullopt}}) {
    SsdTierConfig config;
    config.per_namespace_budget_bytes = c.p;
    config.global_budget_bytes = c.g;
    EXPECT_EQ(tessel::kv_ssd::namespace_budget(config), c.budget) << c.p << " " << c.g;
  }
}

// What the two hooks reported, in order, for the whole process; the mutex guards both lists.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<std::string, uint64_t>> bytes, evictions;
};
Heard& heard() {
  static Heard h;
  // The static makes the hooks get set once however many tests call heard(). The callbacks call
  // heard() themselves, but only when a hook fires, not while this initialiser registers them.
  static const bool hooked = [] {
    tessel::kv_ssd::bytes_used_hook().set([](std::string_view ns, uint64_t n) {
      std::lock_guard lock(heard().mutex);
      heard().bytes.emplace_back(std::string(ns), n);
    });
    tessel::kv_ssd::evictions_hook().set([](std::string_view ns, uint64_t n) {
      std::lock_guard lock(heard().mutex);
      heard().evictions.emplace_back(std::string(ns), n);
    });
    return true;
  }();
  (void)hooked;
  return h;
}

// Makes a block by hand: a file of the given size and its index row. The hash is i as 16 hex
// digits, so i = 4 gives 0000000000000004, the file name the tests look for.
void add_block(const std::string& ns, int i, uint64_t bytes, int64_t last_used) {
  auto index = std::move(tessel::kv_ssd::SsdKvIndex::open(ns)).value();
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016x", i);
  const fs::path file = tessel::kv_ssd::block_path(index.folder(), hash);
  std::ofstream(file) << std::string(bytes, 'b');
  ASSERT_TRUE(index.record(hash, 1, file.string(), ns, "k8v4", bytes).ok());
  // record takes no time, so last_used is overwritten through a second connection; this fixes
  // which block counts as oldest whatever the clock says.
  auto conn = std::move(common::sqlite::Connection::open((index.folder() / "index.db").string(), SQLITE_OPEN_READWRITE))
                  .value();
  ASSERT_TRUE(conn.exec("UPDATE kv_blocks SET last_used = " + std::to_string(last_used) + " WHERE hash = '" + hash + "'")
                  .ok());
}

std::optional<tessel::kv_ssd::SsdAttach> attach(const SsdTierConfig& config, const std::string& model) {
  return tessel::kv_ssd::prepare_attach_with(config, "Qwen3ForCausalLM", model, kq::KvQuant(kq::KvQuant::Kind::K8V4), 2,
                                             2, 128, tessel::mlx::Device::Cpu);
}

TEST(SsdAttach, MaintenanceKeepsTheNamespaceWithinItsBudget) {
  Heard& h = heard();
  SsdTierConfig config;
  config.per_namespace_budget_bytes = 1000;
  common::LogCapture log;

  // Within budget: nothing evicted, the bytes hook hears of it, the evict hook does not.
  add_block("attach-a", 1, 400, 10);
  auto a = attach(config, "attach-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ns, "attach-a");
  EXPECT_EQ(a->budget_bytes, 1000u);
  const auto done = log.find("ssd-tier startup evict-to-budget complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].field("evicted"), "0");
  EXPECT_EQ(*done[0].field("bytes_before"), *done[0].field("bytes_after"));
  {
    std::lock_guard lock(h.mutex);
    // Looks at the newest entry because Heard keeps those of tests run earlier in this process.
    EXPECT_EQ(h.bytes.back(), (std::pair<std::string, uint64_t>{"attach-a", 400}));
    EXPECT_TRUE(h.evictions.empty());
  }

  // Over budget: the oldest go; a row whose file was deleted by hand is pruned first.
  add_block("attach-b", 1, 400, 10);
  add_block("attach-b", 2, 400, 20);
  add_block("attach-b", 3, 400, 30);
  add_block("attach-b", 4, 400, 40);
  const fs::path dir = tessel::paths::kv_cache_dir("attach-b");
  fs::remove(dir / "0000000000000004.kvb");
  ASSERT_TRUE(attach(config, "attach-b"));
  EXPECT_TRUE(log.contains(common::LogLevel::Info, "ssd-tier pruned missing blocks at startup"));
  EXPECT_FALSE(fs::exists(dir / "0000000000000001.kvb"));
  EXPECT_TRUE(fs::exists(dir / "0000000000000002.kvb"));
  EXPECT_EQ(std::move(tessel::kv_ssd::SsdKvIndex::open("attach-b")).value().total_bytes().value(), 800u);
  // Taken after the attach, because the hooks lock the same non-recursive mutex.
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.evictions.back(), (std::pair<std::string, uint64_t>{"attach-b", 1}));
  EXPECT_EQ(h.bytes.back(), (std::pair<std::string, uint64_t>{"attach-b", 800}));
}

TEST(SsdAttach, OldOrphansAreSweptAndLiveOnesKept) {
  add_block("attach-orphans", 1, 10, 10);
  const fs::path dir = tessel::paths::kv_cache_dir("attach-orphans");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  // A writer that was killed: its process is gone, so its young temporary file goes at once;
  // a live writer's (this process) stays until it is old.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
  // copied from the parent.
  if (child == 0) ::_exit(0);
  // Waiting reaps the child; until then a zombie would still hold the process id and could pass
  // for a live writer.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = ".tmp" + std::to_string(child) + "-Killed", live = ".tmp" + std::to_string(::getpid()) + "-Alive1";
  for (const std::string& name : {dead, live}) std::ofstream(dir / name) << "x";
  for (const char* name : {".tmpAbC123", ".tmpYoung1", "00000000000000ff.kvb", "00000000000000fe.kvb"})
    std::ofstream(dir / name) << "x";
  // Block 1 is aged along with the orphans, so its age cannot be what saves it: only its row can.
  for (const char* name : {".tmpAbC123", "00000000000000ff.kvb", "0000000000000001.kvb"}) fs::last_write_time(dir / name, old);
  ASSERT_TRUE(attach(SsdTierConfig{}, "attach-orphans"));
  EXPECT_FALSE(fs::exists(dir / ".tmpAbC123"));
  EXPECT_FALSE(fs::exists(dir / "00000000000000ff.kvb"));
  EXPECT_TRUE(fs::exists(dir / ".tmpYoung1"));            // a writer may still be at work
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_TRUE(fs::exists(dir / "00000000000000fe.kvb"));  // its row may be on its way
  EXPECT_TRUE(fs::exists(dir / "0000000000000001.kvb"));  // a row names it
}

TEST(SsdAttach, ChoosesTheNamespaceAndNeedsACacheType) {
  SsdTierConfig config;
  // The configured namespace wins over the model name; with both budgets at their defaults no
  // budget comes out.
  config.default_namespace = "shared";
  auto shared = attach(config, "model-x");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->ns, "shared");
  EXPECT_EQ(shared->budget_bytes, std::nullopt);
  common::LogCapture log;
  // An unresolved cache type ends in no attach and a warning; no default type is put in its place.
  EXPECT_FALSE(tessel::kv_ssd::prepare_attach_with(config, "Qwen3ForCausalLM", "m", std::nullopt, 2, 2, 128,
                                                   tessel::mlx::Device::Cpu));
  EXPECT_TRUE(log.contains(common::LogLevel::Warn, "SSD tier requested but kv_quant unresolved; skipping attach"));
}

}  // namespace

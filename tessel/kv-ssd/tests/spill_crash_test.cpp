// A process killed while it spills: wherever the kill lands, every block the index names reads
// back whole, the next attach sweeps the writer's leftover temporary files, and the index opens.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "block_test_util.h"
#include "tessel/core/paths.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "test_home.h"

namespace {

namespace fs = std::filesystem;
using namespace blocktest;

[[maybe_unused]] const fs::path& kHome = test_home();

const kq::KvQuant kPlain(kq::KvQuant::Kind::None);

// The child: spills blocks of 4 MB, one after another, until it is killed.
[[noreturn]] void spill_forever(const std::string& ns, uint64_t first_hash) {
  std::vector<kq::KvCache> caches;
  for (uint64_t layer = 0; layer < 4; ++layer)
    caches.push_back(prefilled(kPlain, 1024, Device::Cpu, 7 + static_cast<uint32_t>(layer), layer));
  tessel::kv_ssd::SsdSpiller spiller = tessel::kv_ssd::SsdSpiller::spawn(ns, 7, Device::Cpu);
  for (uint64_t i = 0;; ++i) {
    tessel::kv_ssd::SpillJob job;
    job.model_id = ns;
    for (const auto& c : caches) job.caches.push_back(std::move(c.try_deep_clone()).value());
    job.kv_quant = kPlain;
    job.hash = first_hash + i;
    job.layout_key = 7;
    spiller.try_spill(std::move(job));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(SsdSpillCrash, EveryIndexedBlockIsWholeAfterAKill) {
  const std::string ns = "spill-crash";
  const fs::path dir = tessel::paths::kv_cache_dir(ns);
  std::mt19937 rng(12345);
  size_t verified = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) spill_forever(ns, static_cast<uint64_t>(round + 1) << 32);
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + rng() % 800));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto index = tessel::kv_ssd::SsdKvIndex::open(ns);
    ASSERT_TRUE(index.ok()) << index.error().text();
    const std::vector<std::string> paths = std::move(index.value().block_paths()).value();
    for (const std::string& path : paths) {
      auto reader = tessel::kv_ssd::KvBlockReader::open(path, ns, kPlain);
      ASSERT_TRUE(reader.ok()) << path << ": " << reader.error().display();
      auto layers = reader.value().hydrate(kPlain, Device::Cpu);
      ASSERT_TRUE(layers.ok()) << path << ": " << layers.error().display();
      EXPECT_EQ(layers.value().caches.size(), 4u);
      ++verified;
    }
  }
  EXPECT_GT(verified, 0u);

  // The killed writers' temporary files go at the next attach, young as they are: their
  // processes are gone.
  ASSERT_TRUE(tessel::kv_ssd::prepare_attach_with(tessel::kv_ssd::SsdTierConfig{}, "Qwen3ForCausalLM", ns, kPlain, 4, 2,
                                                  128, Device::Cpu));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  EXPECT_TRUE(tessel::kv_ssd::SsdKvIndex::open(ns).ok());
}

}  // namespace

/*
 * Checks the order in which a chunk size is resolved: process-wide override, variable for the
 * type, global variable, built-in default. The tests change the environment and one shared
 * override cell, so each sets up the variables it depends on.
 */
#include "tessel/models/prefill_chunk/prefill_chunk.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace {

using tessel::models::prefill_chunk_for;
using testkit::ScopedEnv;

TEST(PrefillChunk, DefaultsByType) {
  ScopedEnv a("TESSEL_PREFILL_CHUNK", nullptr);
  // Type names match exactly, case included, so "Qwen3" gets the 64 of an unknown type and not the
  // 256 of "qwen3".
  const std::pair<const char*, size_t> cases[] = {
      {"qwen3_5_moe", 2048}, {"gemma4", 1024}, {"qwen3_vl_moe", 512}, {"gemma3", 256}, {"qwen3", 256},
      {"qwen2", 256},        {"laguna", 256},  {"bitnet", 64},        {"Qwen3", 64},   {"", 64},
  };
  for (const auto& [type, tokens] : cases) EXPECT_EQ(prefill_chunk_for(type), tokens) << type;
}

TEST(PrefillChunk, EnvironmentPerTypeThenGlobal) {
  ScopedEnv global("TESSEL_PREFILL_CHUNK", "300");
  ScopedEnv gemma("TESSEL_PREFILL_CHUNK_GEMMA4", "512");
  // A leading plus sign is accepted, so this reads as 128.
  ScopedEnv moe("TESSEL_PREFILL_CHUNK_QWEN3_5_MOE", "+128");
  EXPECT_EQ(prefill_chunk_for("gemma4"), 512u);
  EXPECT_EQ(prefill_chunk_for("qwen3_5_moe"), 128u);
  EXPECT_EQ(prefill_chunk_for("qwen2"), 300u);
}

TEST(PrefillChunk, UnusableValuesFallThroughWithAWarning) {
  ScopedEnv global("TESSEL_PREFILL_CHUNK", nullptr);
  // Each value appears once in the list because a warning is issued only once per variable and
  // value in a process; a repeat would leave its capture empty. The last number overflows 64 bits,
  // and "+0" parses but is refused as zero.
  for (const char* bad : {"-1", " 64", "64k", "", "+", "0", "+0", "99999999999999999999999"}) {
    common::LogCapture capture;
    ScopedEnv qwen("TESSEL_PREFILL_CHUNK_QWEN3", bad);
    EXPECT_EQ(prefill_chunk_for("qwen3"), 256u) << '"' << bad << '"';
    EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "prefill chunk variable")) << '"' << bad << '"';
  }
  ScopedEnv zero("TESSEL_PREFILL_CHUNK_QWEN3", "0");
  ScopedEnv fallback("TESSEL_PREFILL_CHUNK", "96");
  EXPECT_EQ(prefill_chunk_for("qwen3"), 96u);
}

TEST(PrefillChunk, OverrideWinsUntilCleared) {
  ScopedEnv global("TESSEL_PREFILL_CHUNK", "300");
  ScopedEnv type("TESSEL_PREFILL_CHUNK_GEMMA4", "512");
  auto& cell = tessel::models::prefill_chunk_override();
  cell.store(40, std::memory_order_release);
  EXPECT_EQ(prefill_chunk_for("gemma4"), 40u);
  EXPECT_EQ(prefill_chunk_for("bitnet"), 40u);
  // The cell outlives the test, so leaving 40 in it would pin the result of later lookups in the
  // same process.
  cell.store(0, std::memory_order_release);
  EXPECT_EQ(prefill_chunk_for("gemma4"), 512u);
}

}  // namespace

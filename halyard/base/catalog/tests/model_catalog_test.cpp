/*
 * Checks the two-entry model catalog against made-up machines. The tests build machine facts by
 * hand, wrap them in a fixed probe and compare the entry, the verdict or the exact message that
 * comes back, so rewording a message breaks them. Memory limits are pinned with values one byte
 * under the boundary. The last test differs: it reads the real machine, so its result depends on
 * where it runs.
 */
#include "halyard/base/catalog/model_catalog.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

constexpr int64_t GiB = ModelCatalog::GiB;
using Kind = ModelFit::Kind;
using System = MachineFacts::System;
using Processor = MachineFacts::Processor;

// The two helpers index into the catalog by position, so swapping the entries breaks most of the
// expectations below. They return references, which means entries() has to hand back storage that
// outlives the call.
const ModelCatalogEntry& thorough() { return ModelCatalog::entries()[0]; }
const ModelCatalogEntry& quick() { return ModelCatalog::entries()[1]; }

// The third value is the translated flag, off here, so memory is the one thing that varies between
// machines built this way.
MachineFacts linuxWith(int64_t memory) { return {System::linux, Processor::x86_64, false, memory}; }

TEST(ModelCatalogTest, ListsThoroughThenQuickAndFindsThemById) {
  // An assertion rather than an expectation, because the helpers index positions 0 and 1 and a
  // shorter list would be read out of bounds.
  ASSERT_EQ(ModelCatalog::entries().size(), 2u);
  EXPECT_EQ(thorough().name, "Thorough");
  EXPECT_EQ(thorough().id, "mlx-community__gemma-4-26B-A4B-it-qat-4bit");
  EXPECT_EQ(quick().name, "Quick");
  EXPECT_EQ(quick().approxBytes, 6830818938);
  for (const auto& entry : ModelCatalog::entries()) {
    // A branch name such as "main" or a shortened revision would fail this length check.
    EXPECT_EQ(entry.revision.size(), 40u);
    std::string repo = entry.hfRepo;
    // The id has to be the repository name with its first slash turned into two underscores: "a/b"
    // becomes "a__b". A name with no slash makes replace throw, which also fails the test.
    EXPECT_EQ(repo.replace(repo.find('/'), 1, "__"), entry.id);
  }
  EXPECT_EQ(ModelCatalog::entry(quick().id), quick());
  // The repository spelling with a slash is not an id, so the lookup finds nothing.
  EXPECT_EQ(ModelCatalog::entry("mlx-community/gemma-4-E4B-it-qat-4bit"), std::nullopt);
}

TEST(ModelCatalogTest, MemoryTextRoundsToWholeGigabytesFromTenUp) {
  // The choice of format goes by the value before rounding: 9.96 is under ten, so it keeps its
  // decimal and reads "10.0 GB", while exactly ten reads "10 GB". From ten up, 15.5 rounds to 16.
  const std::pair<int64_t, const char*> cases[] = {
      {10 * GiB, "10 GB"},
      {GiB * 19 / 2, "9.5 GB"},
      {GiB * 31 / 2, "16 GB"},
      {24 * GiB, "24 GB"},
      {static_cast<int64_t>(9.86 * GiB), "9.9 GB"},
      {static_cast<int64_t>(9.96 * GiB), "10.0 GB"},
      {0, "0.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ModelCatalog::memoryText(bytes), text) << bytes;
}

TEST(ModelCatalogTest, FitWeighsTheModelAgainstMemoryLessTheSystemReserve) {
  struct Case {
    const ModelCatalogEntry& entry;
    int64_t memory;
    Kind kind;
    std::string text;
  };
  // The need quoted is not a fixed number per model: it rises with the machine's memory, from 19
  // to 20 GB for Thorough between 16 and 24 GB, and from 9.4 to 9.9 GB for Quick between 8 and 12
  // GB. A comfortable fit has an empty text.
  const Case cases[] = {
      {thorough(), 32 * GiB, Kind::comfortable, ""},
      {thorough(), 24 * GiB, Kind::tight,
       "Thorough needs about 20 GB of this computer's 24 GB. It will run, but with little left for the system and your other "
       "apps — expect the computer to slow down when you're doing anything else."},
      {thorough(), 16 * GiB, Kind::wontFit,
       "Thorough needs about 19 GB of memory and this computer has 16 GB. It can't be loaded here."},
      {quick(), 16 * GiB, Kind::comfortable, ""},
      {quick(), 12 * GiB, Kind::tight,
       "Quick needs about 9.9 GB of this computer's 12 GB. It will run, but with little left for the system and your other "
       "apps — expect the computer to slow down when you're doing anything else."},
      {quick(), 8 * GiB, Kind::wontFit, "Quick needs about 9.4 GB of memory and this computer has 8.0 GB. It can't be loaded here."},
  };
  for (const auto& c : cases) {
    const auto fit = ModelCatalog::fit(c.entry, c.memory);
    EXPECT_EQ(fit.kind, c.kind) << c.entry.name << " at " << c.memory / GiB;
    EXPECT_EQ(fit.text, c.text) << c.entry.name << " at " << c.memory / GiB;
  }
}

TEST(ModelCatalogTest, RecommendationKeepsAFittingPreferenceAndOtherwiseGoesByMemory) {
  // This message writes "8 GB" where the fit text above writes "8.0 GB", and it names 16 GB
  // although the table below still accepts 15 GiB.
  const std::string unsupported8 =
      "Bramble needs at least 16 GB of memory, and this computer has 8 GB. Support for computers like this one is coming — "
      "it's better to say so now than to half-work.";
  struct Case {
    int64_t memory;
    std::optional<std::string> preferred;
    std::optional<std::string> expectedName;  // nothing: unsupported
  };
  // With no preference, 15 GiB is enough for Quick and one byte less is unsupported; one byte
  // under 30 GiB still gives Quick. An id the catalog doesn't know counts as no preference.
  const Case cases[] = {
      {64 * GiB, std::nullopt, "Thorough"},
      {32 * GiB, std::nullopt, "Thorough"},
      {30 * GiB - 1, std::nullopt, "Quick"},
      {24 * GiB, std::nullopt, "Quick"},
      {16 * GiB, std::nullopt, "Quick"},
      {15 * GiB, std::nullopt, "Quick"},
      {15 * GiB - 1, std::nullopt, std::nullopt},
      {8 * GiB, std::nullopt, std::nullopt},
      {24 * GiB, thorough().id, "Thorough"},  // tight, kept
      {16 * GiB, thorough().id, "Quick"},     // won't fit, dropped
      {64 * GiB, quick().id, "Quick"},
      {64 * GiB, "someone/else", "Thorough"},
      {8 * GiB, quick().id, std::nullopt},    // won't fit, and memory alone finds nothing
  };
  for (const auto& c : cases) {
    FixedHardwareProbe probe(linuxWith(c.memory));
    const auto support = ModelCatalog::recommendation(probe, c.preferred);
    const std::string label = std::to_string(c.memory) + " " + c.preferred.value_or("-");
    if (c.expectedName) {
      // Stops the test before the entry is dereferenced; the remaining cases are then skipped too.
      ASSERT_TRUE(support.supported()) << label;
      EXPECT_EQ(support.entry->name, *c.expectedName) << label;
    } else {
      EXPECT_FALSE(support.supported()) << label;
    }
  }
  EXPECT_EQ(ModelCatalog::recommendation(FixedHardwareProbe(linuxWith(8 * GiB)), std::nullopt).reason, unsupported8);
  EXPECT_EQ(ModelCatalog::defaultEntry(FixedHardwareProbe(linuxWith(24 * GiB))), quick());
  EXPECT_EQ(ModelCatalog::defaultEntry(FixedHardwareProbe(linuxWith(8 * GiB))), std::nullopt);
}

TEST(ModelCatalogTest, HardwareDecidesBeforeMemory) {
  // One text serves the three unsupported machines, the Linux one included.
  const std::string appleReason = "Bramble needs a 64-bit processor it supports — this computer's processor can't run it.";
  struct Case {
    MachineFacts machine;
    bool supported;
  };
  const Case cases[] = {
      {{System::linux, Processor::x86_64, false, 64 * GiB}, true},
      {{System::linux, Processor::arm64, false, 64 * GiB}, true},
      {{System::linux, Processor::other, false, 64 * GiB}, false},
      {{System::macOS, Processor::arm64, false, 64 * GiB}, true},
      {{System::macOS, Processor::arm64, true, 64 * GiB}, false},   // translated
      {{System::macOS, Processor::x86_64, false, 64 * GiB}, false}, // Intel
  };
  for (const auto& c : cases) {
    FixedHardwareProbe probe(c.machine);
    EXPECT_EQ(ModelCatalog::isSupportedHardware(c.machine), c.supported);
    // With 64 GiB the preferred model would fit, so a refusal here can come from the hardware
    // alone.
    const auto support = ModelCatalog::recommendation(probe, thorough().id);
    EXPECT_EQ(support.supported(), c.supported);
    if (!c.supported) {
      EXPECT_EQ(support.reason, appleReason);
      EXPECT_EQ(ModelCatalog::defaultEntry(probe), std::nullopt);
    }
  }
}

// Passes only on an untranslated Linux host with more than 1 GiB of memory.
TEST(SystemHardwareProbeTest, ReadsThisMachine) {
  const auto facts = SystemHardwareProbe().facts();
  EXPECT_EQ(facts.system, System::linux);
  EXPECT_FALSE(facts.translated);
  EXPECT_GT(facts.memoryBytes, GiB);
}

}  // namespace
}  // namespace halyard

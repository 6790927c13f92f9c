/*
 * Chooses a model by comparing sizes in bytes and words the outcome for the user. recommendation()
 * tests the hardware, then the preferred model through entry() and fit(), then falls back to the
 * thresholds in byMemory(); defaultEntry() leaves the preference out. A preferred model is thus
 * judged by its computed need, the default by fixed limits, and the two can differ.
 */
#include "halyard/base/catalog/model_catalog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace halyard {
namespace {

// Built on first use and kept until the program ends, so the span from entries() stays valid.
// thorough() and quick() rely on the order.
const std::array<ModelCatalogEntry, 2>& catalog() {
  static const std::array<ModelCatalogEntry, 2> entries{{
      {"mlx-community__gemma-4-26B-A4B-it-qat-4bit", "mlx-community/gemma-4-26B-A4B-it-qat-4bit",
       "0e3cbab38ce568cf6e23543010d08d03b731910c", 15641241228, "Thorough",
       "Digs harder before giving up — tries several angles across documents and messages. The better answer when "
       "it matters."},
      {"mlx-community__gemma-4-E4B-it-qat-4bit", "mlx-community/gemma-4-E4B-it-qat-4bit",
       "0f35c6f6d386f7f74e628bd7c6526ce531212300", 6830818938, "Quick",
       "Answers noticeably faster and asks less of your computer. Gives up sooner when something isn't easy to find."},
  }};
  return entries;
}

const ModelCatalogEntry& thorough() { return catalog()[0]; }
const ModelCatalogEntry& quick() { return catalog()[1]; }

// Linux reports a little less than the fitted memory, so a 16 GB machine reads below 16 GiB and
// still passes the limit of 15.
constexpr int64_t kThoroughMemory = 30 * ModelCatalog::GiB;
constexpr int64_t kQuickMemory = 15 * ModelCatalog::GiB;

std::optional<ModelCatalogEntry> byMemory(int64_t memory) {
  if (memory >= kThoroughMemory) return thorough();
  if (memory >= kQuickMemory) return quick();
  return std::nullopt;
}

}  // namespace

std::span<const ModelCatalogEntry> ModelCatalog::entries() { return catalog(); }

std::optional<ModelCatalogEntry> ModelCatalog::entry(std::string_view id) {
  for (const auto& e : catalog())
    if (e.id == id) return e;
  return std::nullopt;
}

bool ModelCatalog::isSupportedHardware(const MachineFacts& machine) {
  using Processor = MachineFacts::Processor;
  if (machine.system == MachineFacts::System::linux)
    return machine.processor == Processor::x86_64 || machine.processor == Processor::arm64;
  return machine.processor == Processor::arm64 && !machine.translated;
}

// The form is chosen before rounding: 10.4 gives "10 GB", but 9.96 gives "10.0 GB".
std::string ModelCatalog::memoryText(int64_t bytes) {
  const double gib = static_cast<double>(bytes) / static_cast<double>(GiB);
  if (gib >= 10) return std::to_string(std::llround(gib)) + " GB";
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f GB", gib);
  return text.data();
}

int64_t ModelCatalog::memoryNeed(const ModelCatalogEntry& entry, int64_t memory) {
  // An eighth of the memory, held between 1 and 8 GiB. For Quick (about 6.4 GiB) on 16 GiB the
  // reserve is 2, and the need about 10.4.
  const int64_t reserve = std::min(std::max(memory / 8, GiB), 8 * GiB);
  return entry.approxBytes + reserve + 2 * GiB;
}

ModelFit ModelCatalog::fit(const ModelCatalogEntry& entry, int64_t memory) {
  const int64_t need = memoryNeed(entry, memory);
  // A need equal to the whole memory does not fit either.
  if (need >= memory) {
    return {ModelFit::Kind::wontFit, entry.name + " needs about " + memoryText(need) + " of memory and this computer has " +
                                         memoryText(memory) + ". It can't be loaded here."};
  }
  // Thorough (about 14.6 GiB) on 24 GiB needs 19.6; a headroom of 6 makes 25.6, so it is tight. On
  // 32 GiB it needs 20.6, and 8 more makes 28.6: comfortable.
  const int64_t headroom = std::max(memory / 4, 4 * GiB);
  if (need + headroom <= memory) return {ModelFit::Kind::comfortable, ""};
  return {ModelFit::Kind::tight, entry.name + " needs about " + memoryText(need) + " of this computer's " +
                                     memoryText(memory) + ". " +
                                     "It will run, but with little left for the system and your other apps — " +
                                     "expect the computer to slow down when you're doing anything else."};
}

ModelSupport ModelCatalog::recommendation(const HardwareProbe& probe, const std::optional<std::string>& preferredId) {
  const MachineFacts machine = probe.facts();
  if (!isSupportedHardware(machine)) {
    return {std::nullopt, "Bramble needs a 64-bit processor it supports — this computer's processor can't run it."};
  }
  if (preferredId) {
    // An unlisted id or a model that won't fit drops through to the choice by memory. A tight one
    // is kept: on 24 GiB a preferred Thorough stays, where byMemory() would give Quick.
    if (auto preferred = entry(*preferredId); preferred && fit(*preferred, machine.memoryBytes).kind != ModelFit::Kind::wontFit)
      return {preferred, ""};
  }
  if (auto chosen = byMemory(machine.memoryBytes)) return {chosen, ""};
  const long long gib = std::llround(static_cast<double>(machine.memoryBytes) / static_cast<double>(GiB));
  return {std::nullopt, "Bramble needs at least 16 GB of memory, and this computer has " + std::to_string(gib) + " GB. " +
                            "Support for computers like this one is coming — it's better to say so now than to half-work."};
}

std::optional<ModelCatalogEntry> ModelCatalog::defaultEntry(const HardwareProbe& probe) {
  const MachineFacts machine = probe.facts();
  if (!isSupportedHardware(machine)) return std::nullopt;
  return byMemory(machine.memoryBytes);
}

}  // namespace halyard

#pragma once
// The app's fixed list of local models and the rules that match them to the machine: whether it
// can run a local model at all, whether a model fits its memory (with a sentence for the user
// when it is tight or does not fit), and which model it should use, the user's preferred model
// first when that fits. No state; every call reads the machine afresh through the probe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halyard/base/catalog/hardware_probe.h"

namespace halyard {

struct ModelCatalogEntry {
  std::string id;        // the model folder's name and the id the inference server serves it as
  std::string hfRepo;    // repository on the model hub
  std::string revision;  // exact hub revision (40 hex digits)
  int64_t approxBytes = 0;
  std::string name;      // short user-facing name
  std::string summary;   // one or two user-facing sentences

  bool operator==(const ModelCatalogEntry&) const = default;
};

struct ModelFit {
  enum class Kind { comfortable, tight, wontFit };
  Kind kind = Kind::comfortable;
  std::string text;  // empty when comfortable

  bool operator==(const ModelFit&) const = default;
};

struct ModelSupport {
  std::optional<ModelCatalogEntry> entry;  // supported: the model to use
  std::string reason;                      // unsupported: why, shown as it stands

  bool supported() const { return entry.has_value(); }
};

struct ModelCatalog {
  static constexpr int64_t GiB = int64_t{1} << 30;

  // Thorough, then Quick.
  static std::span<const ModelCatalogEntry> entries();
  static std::optional<ModelCatalogEntry> entry(std::string_view id);

  // Linux on x86-64 or arm64 runs the models on its processor; a Mac needs Apple silicon
  // without translation.
  static bool isSupportedHardware(const MachineFacts& machine);
  static ModelFit fit(const ModelCatalogEntry& entry, int64_t memoryBytes);
  // The memory the model takes while running on a machine with `memoryBytes`: its weights, the
  // system's reserve and 2 GiB of working room.
  static int64_t memoryNeed(const ModelCatalogEntry& entry, int64_t memoryBytes);
  // The preferred model when it is listed and fits (tight included), else the choice by memory.
  static ModelSupport recommendation(const HardwareProbe& probe, const std::optional<std::string>& preferredId);
  // The choice by memory alone; nothing when the machine is unsupported.
  static std::optional<ModelCatalogEntry> defaultEntry(const HardwareProbe& probe);
  // A size for the user in "GB" (2^30 bytes): whole numbers from 10 up, one decimal below.
  static std::string memoryText(int64_t bytes);
};

}  // namespace halyard

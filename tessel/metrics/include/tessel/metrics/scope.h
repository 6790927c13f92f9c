#pragma once
// The scope file of the champions page: a hand-written TOML file listing the models the
// page covers, their order and labels, the further identities their results were recorded
// under, and the backends that do not run them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tessel/metrics/error.h"

namespace tessel::metrics {

// A further identity whose results count as the model's.
struct Alias {
  std::string namespace_;  // "namespace" in the file
  std::string name;

  bool operator==(const Alias&) const = default;
};

// A backend that does not run the model.
struct Unsupported {
  std::string backend;
  std::optional<std::string> reason;

  bool operator==(const Unsupported&) const = default;
};

// One [[model]] entry; its texts are kept exactly as written.
struct ScopeModel {
  std::string namespace_;  // "namespace" in the file
  std::string name;
  std::string arch;
  std::string weight_quant_display;
  int64_t order = 0;  // position on the page, ascending; unique; may be negative
  std::vector<Alias> aliases;
  std::vector<Unsupported> unsupported;

  bool operator==(const ScopeModel&) const = default;
};

struct ScopeFile {
  std::vector<ScopeModel> model;  // ascending order

  // Reads and checks the file: Scope errors "read {path}: {system text}" and
  // "parse {path}: {message}".
  static Result<ScopeFile> load(const std::filesystem::path& path);

  // The text-level half of load: the TOML reader's report of a syntax or shape error, or
  // "duplicate order={} on model {}/{}" naming the later of two entries sharing an order.
  // Unknown keys are ignored; a missing file's worth of text (none) gives no models.
  static common::Result<ScopeFile, std::string> parse(std::string_view text);
};

}  // namespace tessel::metrics

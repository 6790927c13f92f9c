#pragma once
// head_budgets.json, beside kv_calib.json in a model folder: for every attention layer and head
// the number of KV slots that head keeps attending to under sparse attention, with a record of
// how the numbers were measured. `kv-calibrate` writes it; a model load reads it and uses it
// only together with kv_calib.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/core/error.h"

namespace tessel::loader {

struct HeadBudgetCalibration {
  std::string method;
  std::string prompt_set_sha256;
  uint32_t num_prompts = 0;
  uint32_t max_seq_len = 0;
  float mass_threshold = 0.0f;
  std::optional<std::string> recipe;
  std::optional<float> target_mass;
  std::optional<uint32_t> target_mass_budget_floor;
  std::optional<std::vector<std::string>> prompts_provenance;
};

struct HeadBudgets {
  uint32_t version = 0;  // 1: K-norm² proxy recipe; 2: softmax-mass recipe
  std::string model_name;
  uint64_t num_layers = 0;
  uint64_t num_heads = 0;
  HeadBudgetCalibration calibration;
  std::vector<std::vector<uint32_t>> per_layer_per_head_budget;  // [layer][head], in KV slots
};

// The structural check: a known version, one row per layer, one column per head, no zero budget.
common::Result<void, std::string> validate(const HeadBudgets& budgets);

// Checks the record (Config "write_head_budgets: structural check failed: {}"), renders it as
// pretty JSON and replaces the file at `path` whole; no folder is created (Loader "cannot write
// head_budgets.json to {}: {}").
Result<void> write_head_budgets(const std::filesystem::path& path, const HeadBudgets& budgets);

// Nothing when no file exists at `path`; Loader "cannot read {}: {}" when it cannot be read;
// Config "malformed head_budgets.json at {}: {}" or "head_budgets.json at {} failed validation: {}".
Result<std::optional<HeadBudgets>> load_head_budgets(const std::filesystem::path& path);

}  // namespace tessel::loader

#pragma once
// kv_calib.json, the calibration of one model's quantized KV cache: for every attention layer
// and KV head, the key and value channels the codec keeps at high precision, and optionally a
// calibrated codebook for the layer's value quantizer. `kv-calibrate` writes it into the model
// folder; a model load finds it there with discover_kv_calibration. A missing, unreadable or
// mismatching file never stops a load: the model then loads without calibration.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessel/loader/head_budgets.h"

namespace tessel::loader {

struct CodebookOverride {
  std::optional<std::vector<float>> value;  // the codebook's levels
};

struct LayerCalib {
  std::vector<std::vector<uint32_t>> key_high_precision_indices;    // per KV head, ascending channels
  std::vector<std::vector<uint32_t>> value_high_precision_indices;  // the same for the values
  std::optional<CodebookOverride> codebook;
};

struct CalibrationMeta {
  std::string method;
  std::string objective;
  uint32_t num_prompts = 0;
  uint32_t max_seq_len = 0;
  uint32_t batch_size = 0;
  uint64_t num_observed_tokens = 0;
  std::string dtype;
  std::string device;
  std::string prompts_sha256;
};

struct KvCalibration {
  uint32_t version = 0;  // 1 is the only accepted value
  std::string recipe;
  uint32_t head_size = 0;  // must equal the model's head size
  std::string model_name;
  std::string transform_version;
  std::string codebook_version;
  std::map<std::string, LayerCalib> layers;  // by layer key, byte-wise order
  CalibrationMeta calibration;
  // Never in the file: the model load adds the folder's head_budgets.json here.
  std::optional<HeadBudgets> head_budgets;
};

// Parses kv_calib.json text; Config "malformed kv_calib.json at {path}: {reason}" when it is not
// a valid record. Version and head size are not checked here.
Result<KvCalibration> parse_kv_calibration(std::string_view text, const std::filesystem::path& path);

// Writes the record as kv_calib.json's pretty text (two spaces per level, layers in key order,
// no newline at the end), creating the folders above `path`. The file is replaced whole, so a
// reader never sees it half written and a failed write keeps the old one. Loader "cannot create
// parent dir {}: {}" / "cannot write {}: {}", Config "kv_calib.json serialization failed: {}".
Result<void> write_kv_calibration(const std::filesystem::path& path, const KvCalibration& calibration);

// The calibration in `model_dir`/kv_calib.json, checked against the model's head size. Absent,
// without a log line, when there is no such file; absent, with a warning saying why, when the
// file cannot be read, is malformed, has another version than 1 or another head size.
std::optional<KvCalibration> discover_kv_calibration(const std::filesystem::path& model_dir, uint32_t head_size);

}  // namespace tessel::loader

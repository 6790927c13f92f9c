/*
 * Writes, parses and looks up a model's kv_calib.json. write_kv_calibration and
 * parse_kv_calibration return errors to the caller, whereas discover_kv_calibration treats the
 * file as optional: it logs a warning for one it cannot use and returns nothing. Decoding follows
 * the record tables and encoding follows render, so the key names in the two must stay in step.
 */
#include "tessel/loader/kv_calibration.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/json_record.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/read_file.h"

namespace common::json {

using tessel::loader::CalibrationMeta;
using tessel::loader::CodebookOverride;
using tessel::loader::KvCalibration;
using tessel::loader::LayerCalib;

template <>
const Record<CodebookOverride>& json_record<CodebookOverride>() {
  // value is optional, so a codebook object without it still decodes, to an override that is
  // present but holds no levels. render keeps that distinction.
  static const auto record = Record<CodebookOverride>("CodebookOverride").optional("value", &CodebookOverride::value);
  return record;
}

template <>
const Record<LayerCalib>& json_record<LayerCalib>() {
  using L = LayerCalib;
  static const auto record = Record<L>("LayerCalib")
                                 .required("key_high_precision_indices", &L::key_high_precision_indices)
                                 .required("value_high_precision_indices", &L::value_high_precision_indices)
                                 .optional("codebook", &L::codebook);
  return record;
}

template <>
const Record<CalibrationMeta>& json_record<CalibrationMeta>() {
  using C = CalibrationMeta;
  // Every entry is required, so a file that lacks one of them fails to decode as a whole, and
  // discover_kv_calibration then skips it.
  static const auto record = Record<C>("CalibrationMeta")
                                 .required("method", &C::method)
                                 .required("objective", &C::objective)
                                 .required("num_prompts", &C::num_prompts)
                                 .required("max_seq_len", &C::max_seq_len)
                                 .required("batch_size", &C::batch_size)
                                 .required("num_observed_tokens", &C::num_observed_tokens)
                                 .required("dtype", &C::dtype)
                                 .required("device", &C::device)
                                 .required("prompts_sha256", &C::prompts_sha256);
  return record;
}

template <>
const Record<KvCalibration>& json_record<KvCalibration>() {
  using K = KvCalibration;
  // version is decoded like the other fields and is compared only later, in
  // discover_kv_calibration. A file of another version that also lacks one of these keys is thus
  // reported as malformed, not as an unsupported version.
  static const auto record = Record<K>("KvCalibration")
                                 .required("version", &K::version)
                                 .required("recipe", &K::recipe)
                                 .required("head_size", &K::head_size)
                                 .required("model_name", &K::model_name)
                                 .required("transform_version", &K::transform_version)
                                 .required("codebook_version", &K::codebook_version)
                                 .required("layers", &K::layers)
                                 .required("calibration", &K::calibration);
  return record;
}

}  // namespace common::json

namespace tessel::loader {
namespace {

constexpr const char* kTarget = "tessel_loader::calibration_writer";

// Shared by the read and decode failures of discover_kv_calibration; the error text is logged here
// because the caller gets only an empty optional.
void log_skipped(const std::filesystem::path& path, const Error& error) {
  common::log(common::LogLevel::Warn, kTarget, "discover_kv_calibration: failed to parse kv_calib.json \u2014 skipping",
              {{"path", path.string()}, {"error", error.display()}});
}

using Json = nlohmann::ordered_json;

// A head without indices still gets its own empty list, so the position in the outer array remains
// the head's number: {{3, 7}, {}} becomes [[3,7],[]].
Json index_lists(const std::vector<std::vector<uint32_t>>& heads) {
  Json out = Json::array();
  for (const auto& head : heads) out.push_back(head);
  return out;
}

// Insertion order is file order, as the Json type keeps it. The sections are built first and moved
// into out at the end, which avoids copying the index lists.
Json render(const KvCalibration& c) {
  Json layers = Json::object();
  // Keys compare as text, so "10" is written before "2".
  for (const auto& [key, layer] : c.layers) {  // std::map: byte-wise key order
    Json l = Json::object();
    l["key_high_precision_indices"] = index_lists(layer.key_high_precision_indices);
    l["value_high_precision_indices"] = index_lists(layer.value_high_precision_indices);
    // Three states survive a round trip: no codebook leaves the key out, a codebook without value
    // is written as {}, and one with value as an array of levels.
    if (layer.codebook) {
      Json codebook = Json::object();
      if (layer.codebook->value) {
        Json levels = Json::array();
        // Stored directly, a float would widen to double, and 0.1f would print as
        // 0.10000000149011612.
        for (float v : *layer.codebook->value) levels.push_back(common::json::f32_value(v));
        codebook["value"] = std::move(levels);
      }
      l["codebook"] = std::move(codebook);
    }
    layers[key] = std::move(l);
  }
  const CalibrationMeta& m = c.calibration;
  Json meta = Json::object();
  meta["method"] = m.method;
  meta["objective"] = m.objective;
  meta["num_prompts"] = m.num_prompts;
  meta["max_seq_len"] = m.max_seq_len;
  meta["batch_size"] = m.batch_size;
  meta["num_observed_tokens"] = m.num_observed_tokens;
  meta["dtype"] = m.dtype;
  meta["device"] = m.device;
  meta["prompts_sha256"] = m.prompts_sha256;

  Json out = Json::object();
  out["version"] = c.version;
  out["recipe"] = c.recipe;
  out["head_size"] = c.head_size;
  out["model_name"] = c.model_name;
  out["transform_version"] = c.transform_version;
  out["codebook_version"] = c.codebook_version;
  out["layers"] = std::move(layers);
  out["calibration"] = std::move(meta);
  return out;
}

}  // namespace

// Contents are not checked against a model here. The caller must set version to 1 and head_size to
// the model's own, because discover_kv_calibration skips a file that differs in either.
Result<void> write_kv_calibration(const std::filesystem::path& path, const KvCalibration& calibration) {
  // A bare file name has no parent and needs no directory. Where there is a parent,
  // create_directories makes the missing levels and does not count an existing directory as an
  // error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return common::fail(
          Error::loader("cannot create parent dir " + path.parent_path().string() + ": " + ec.message()));
    }
  }
  std::string text;
  // The text is complete before the file is touched, so a failure to serialize leaves the old
  // calibration as it was.
  try {
    text = common::json::dump(render(calibration), 2);
  } catch (const std::exception& e) {
    return common::fail(Error::config(std::string("kv_calib.json serialization failed: ") + e.what()));
  }
  // Replaced whole: a server loading the model meanwhile reads the old file or the new one, and
  // a failed write (a full disk) leaves the old calibration in place.
  auto written = common::write_file_atomic(path, text);
  if (!written.ok()) {
    return common::fail(Error::loader("cannot write " + path.string() + ": " + written.error().code.message()));
  }
  return {};
}

// path appears only in the error message; no file is opened. Success means that the keys and types
// fit, while version and head_size are left for the caller to check.
Result<KvCalibration> parse_kv_calibration(std::string_view text, const std::filesystem::path& path) {
  auto calibration = common::json::read_json<KvCalibration>(text, {.max_depth = 128});
  if (!calibration.ok()) {
    return common::fail(
        Error::config("malformed kv_calib.json at " + path.string() + ": " + calibration.error().text_with_path()));
  }
  return std::move(calibration).value();
}

// An empty result covers both a missing file and a rejected one, and only the log tells them
// apart. head_size is the value for the model being loaded, which the file must match exactly.
std::optional<KvCalibration> discover_kv_calibration(const std::filesystem::path& model_dir, uint32_t head_size) {
  auto path = model_dir / "kv_calib.json";
  std::error_code ec;
  // Returns without logging, since a model without a calibration is a normal case.
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) return std::nullopt;
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) {
    log_skipped(path, Error::loader("cannot read " + path.string() + ": " + bytes.error().message()));
    return std::nullopt;
  }
  auto calibration = parse_kv_calibration(*bytes, path);
  if (!calibration.ok()) {
    log_skipped(path, calibration.error());
    return std::nullopt;
  }
  // Comes before the head_size test, so a file wrong in both is reported for its version.
  if (calibration->version != 1) {
    std::string version = std::to_string(calibration->version);
    common::log(common::LogLevel::Warn, kTarget, "discover_kv_calibration: skipping invalid file",
                {{"path", path.string()},
                 {"calib_version", version},
                 {"reason", "unsupported schema version " + version + " (expected 1)"}});
    return std::nullopt;
  }
  // A file calibrated with head_size 64 is skipped when the model has 128. The file's per-head
  // index lists were made for its own head_size, so it is dropped whole and not adapted.
  if (calibration->head_size != head_size) {
    std::string expected = std::to_string(head_size);
    std::string actual = std::to_string(calibration->head_size);
    common::log(common::LogLevel::Warn, kTarget, "discover_kv_calibration: skipping invalid file",
                {{"path", path.string()},
                 {"expected_head_size", expected},
                 {"actual_head_size", actual},
                 {"reason", "head_size mismatch: expected " + expected + ", got " + actual +
                                " (calibration generated for a different model)"}});
    return std::nullopt;
  }
  // Logged before the return, because the move below empties the layers and recipe read here.
  common::log(common::LogLevel::Info, kTarget, "discover_kv_calibration: calibration loaded successfully",
              {{"path", path.string()},
               {"layers", std::to_string(calibration->layers.size())},
               {"recipe", calibration->recipe},
               {"head_size", std::to_string(calibration->head_size)}});
  return std::move(calibration).value();
}

}  // namespace tessel::loader

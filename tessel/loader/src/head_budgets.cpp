/*
 * Loads, checks and saves the JSON table of budgets per layer and head. Saving runs validate, then
 * render, then replaces the file; loading decodes the text through the record tables and runs the
 * same validate, so both directions hold a table to the same structural rules. When loading, a
 * file that does not exist is a normal, empty result, while one that is unreadable or malformed is
 * an error.
 */
#include "tessel/loader/head_budgets.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/json_record.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/read_file.h"

namespace common::json {

using tessel::loader::HeadBudgetCalibration;
using tessel::loader::HeadBudgets;

template <>
const Record<HeadBudgetCalibration>& json_record<HeadBudgetCalibration>() {
  using C = HeadBudgetCalibration;
  // The optional entries are the ones render writes only when they are set, so an unset field
  // becomes an absent key and loads as unset again. A key added here needs a matching line in
  // render.
  static const auto record = Record<C>("HeadBudgetCalibration")
                                 .required("method", &C::method)
                                 .required("prompt_set_sha256", &C::prompt_set_sha256)
                                 .required("num_prompts", &C::num_prompts)
                                 .required("max_seq_len", &C::max_seq_len)
                                 .required("mass_threshold", &C::mass_threshold)
                                 .optional("recipe", &C::recipe)
                                 .optional("target_mass", &C::target_mass)
                                 .optional("target_mass_budget_floor", &C::target_mass_budget_floor)
                                 .optional("prompts_provenance", &C::prompts_provenance);
  return record;
}

template <>
const Record<HeadBudgets>& json_record<HeadBudgets>() {
  using H = HeadBudgets;
  // num_layers and num_heads repeat the dimensions of the table. Decoding does not compare them;
  // validate does.
  static const auto record = Record<H>("HeadBudgets")
                                 .required("version", &H::version)
                                 .required("model_name", &H::model_name)
                                 .required("num_layers", &H::num_layers)
                                 .required("num_heads", &H::num_heads)
                                 .required("calibration", &H::calibration)
                                 .required("per_layer_per_head_budget", &H::per_layer_per_head_budget);
  return record;
}

}  // namespace common::json

namespace tessel::loader {
namespace {

constexpr const char* kTarget = "tessel_loader::head_budgets";

using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of the assignments below is the order of the
// keys in the file. The key names must match those in the records above, or a written file would
// not load.
Json render(const HeadBudgets& b) {
  const HeadBudgetCalibration& c = b.calibration;
  Json calibration = Json::object();
  calibration["method"] = c.method;
  calibration["prompt_set_sha256"] = c.prompt_set_sha256;
  calibration["num_prompts"] = c.num_prompts;
  calibration["max_seq_len"] = c.max_seq_len;
  calibration["mass_threshold"] = common::json::f32_value(c.mass_threshold);
  if (c.recipe) calibration["recipe"] = *c.recipe;
  if (c.target_mass) calibration["target_mass"] = common::json::f32_value(*c.target_mass);
  if (c.target_mass_budget_floor) calibration["target_mass_budget_floor"] = *c.target_mass_budget_floor;
  if (c.prompts_provenance) calibration["prompts_provenance"] = *c.prompts_provenance;

  Json rows = Json::array();
  for (const auto& row : b.per_layer_per_head_budget) rows.push_back(row);
  Json out = Json::object();
  out["version"] = b.version;
  out["model_name"] = b.model_name;
  out["num_layers"] = b.num_layers;
  out["num_heads"] = b.num_heads;
  out["calibration"] = std::move(calibration);
  out["per_layer_per_head_budget"] = std::move(rows);
  return out;
}

}  // namespace

Result<void> write_head_budgets(const std::filesystem::path& path, const HeadBudgets& budgets) {
  // Checked before anything reaches the disk, so a table that fails leaves an existing file as it
  // was.
  if (auto valid = validate(budgets); !valid.ok())
    return common::fail(Error::config("write_head_budgets: structural check failed: " + valid.error()));
  std::string text;
  // An exception from building or dumping the JSON becomes a config error here, before the write,
  // so callers handle one kind of failure.
  try {
    text = common::json::dump(render(budgets), 2);
  } catch (const std::exception& e) {
    return common::fail(Error::config(std::string("serialize HeadBudgets: ") + e.what()));
  }
  // Replaced whole, so a model load never reads a half-written table.
  auto written = common::write_file_atomic(path, text);
  if (!written.ok()) {
    return common::fail(Error::loader("cannot write head_budgets.json to " + path.string() + ": " +
                                      written.error().code.message()));
  }
  return {};
}

// Reports the first problem found, as a plain string without a path, so that each caller can add
// its own context. The row count is checked before the columns, and the columns of a row before
// its cells.
common::Result<void, std::string> validate(const HeadBudgets& budgets) {
  if (budgets.version != 1 && budgets.version != 2) {
    return common::fail("unsupported schema version " + std::to_string(budgets.version) + " (expected 1 or 2)");
  }
  const auto& rows = budgets.per_layer_per_head_budget;
  // With num_layers 2 and num_heads 3 the table must hold two rows of three. A third row fails
  // here, and a row of four fails at the column check. With num_layers 0 an empty table passes.
  if (rows.size() != budgets.num_layers) {
    return common::fail("per_layer_per_head_budget has " + std::to_string(rows.size()) +
                        " rows, expected num_layers=" + std::to_string(budgets.num_layers));
  }
  for (size_t layer = 0; layer < rows.size(); ++layer) {
    if (rows[layer].size() != budgets.num_heads) {
      return common::fail("per_layer_per_head_budget[" + std::to_string(layer) + "] has " +
                          std::to_string(rows[layer].size()) + " columns, expected num_heads=" +
                          std::to_string(budgets.num_heads));
    }
    // Both indexes in the message count from 0, so [1][0] is the first head of the second layer.
    for (size_t head = 0; head < rows[layer].size(); ++head) {
      if (rows[layer][head] == 0) {
        return common::fail("per_layer_per_head_budget[" + std::to_string(layer) + "][" + std::to_string(head) +
                            "] is zero (every (layer, head) must attend to at least one KV slot)");
      }
    }
  }
  return {};
}

// There are three outcomes: an error, an empty optional when there is no file, and a validated
// table. Callers must test the Result first and the optional inside it second.
Result<std::optional<HeadBudgets>> load_head_budgets(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. This test comes before the read
  // because a read failure is reported as an error, whereas absence is not one.
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) return std::optional<HeadBudgets>();
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::loader("cannot read " + path.string() + ": " + bytes.error().message()));
  auto budgets = common::json::read_json<HeadBudgets>(*bytes, {.max_depth = 128});
  if (!budgets.ok()) {
    return common::fail(Error::config("malformed head_budgets.json at " + path.string() + ": " +
                                      budgets.error().text_with_path()));
  }
  // Decoding has settled only that the keys are there with usable types; the relations between
  // fields, such as rows against num_layers, are checked here.
  auto valid = validate(*budgets);
  if (!valid.ok()) {
    return common::fail(Error::config("head_budgets.json at " + path.string() + " failed validation: " + valid.error()));
  }
  // Version 1 passes validate and is returned like version 2, with a warning as the only
  // difference.
  if (budgets->version == 1) {
    common::log(common::LogLevel::Warn, kTarget,
                "loaded v1 head_budgets (K-norm\u00b2 proxy); recipe drift may affect retrieval quality \u2014 "
                "re-calibrate with `tessel kv-calibrate --recipe softmax-mass`",
                {{"path", path.string()}});
  }
  return std::optional<HeadBudgets>(std::move(budgets).value());
}

}  // namespace tessel::loader

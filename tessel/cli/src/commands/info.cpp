/*
 * Prints a text report about a model folder and then runs the probes that the options and the
 * quantization mode call for. run_info loads the config and shard index, classifies the tensors,
 * builds the report as one string, writes it, and then records the same counts as events. A
 * failure to load or classify returns before anything reaches the output stream. One
 * InfoEventSource carries the model path, quant label and recorder pointer to the probes, so their
 * events share one identity. The smoke probe runs last because its status becomes the command's
 * result. The kernel switch table stands apart from that flow.
 */
#include "tessel/cli/commands/info.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "common/log.h"
#include "common/utf8.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/cli/commands/info_probes.h"
#include "tessel/cli/commands/tensor_kinds.h"
#include "tessel/cli/commands/tool_records.h"
#include "tessel/kv-quant/kind_traits.h"
#include "tessel/loader/shards.h"
#include "tessel/models/arch/loader.h"

namespace tessel::commands {
namespace {

constexpr const char* kTarget = "tessel::commands::info";
constexpr const char* kDash = "\xE2\x80\x94";

using common::LogField;

// The flush comes before the test so that an error held back by buffering shows up here. A stream
// keeps its failed state, so an earlier write through plain << that failed is also reported by the
// next call.
CommandResult<void> write_out(std::ostream& out, const std::string& text) {
  out << text << std::flush;
  // An ostream records that it failed but not why, so the message uses the fixed text for EIO
  // rather than errno, which may hold something unrelated.
  if (!out) return common::fail(CommandError("write standard output: " + std::string(std::strerror(EIO))));
  return {};
}

// False when the quantization block or its mode is absent, so a config that leaves the mode out
// matches no name, not even "affine".
bool mode_is(const loader::ModelConfig& config, std::string_view mode) {
  return config.quantization && config.quantization->mode && *config.quantization->mode == mode;
}

// Two entries A and B give "A, B", and an empty list gives an empty string, which leaves the arch
// line blank after its label.
std::string join_architectures(const loader::ModelConfig& config) {
  std::string out;
  for (const auto& a : config.architectures) out += (out.empty() ? "" : ", ") + a;
  return out;
}

// The counts the report shows under "resolved:", in event order.
struct KindTally {
  uint64_t plain = 0, affine = 0, mxfp = 0, nvfp4 = 0, paroquant = 0, unknown = 0;
};

// The switch has no default branch, so a kind without a case here would be left out of the tally
// while still counting towards total_tensors.
KindTally tally_kinds(const std::vector<ResolvedTensor>& resolved, bool nvfp4_mode) {
  KindTally t;
  for (const ResolvedTensor& r : resolved) {
    switch (r.kind) {
      case TensorKind::Plain:
        ++t.plain;
        break;
      case TensorKind::Affine:
        ++t.affine;
        break;
      case TensorKind::Mxfp:
        // The declared mode decides where this kind is counted. With 10 such tensors, mode nvfp4
        // gives nvfp4 = 10 and mxfp = 0, and any other mode gives mxfp = 10.
        ++(nvfp4_mode ? t.nvfp4 : t.mxfp);
        break;
      case TensorKind::Nvfp4:
        ++t.nvfp4;
        break;
      case TensorKind::Paroquant:
        ++t.paroquant;
        break;
    }
  }
  return t;
}

std::string text_block(const loader::ModelConfig& config) {
  // Asked of the config as a whole rather than of text_config, so the value can be shown even when
  // the text block is missing.
  const std::optional<size_t> head_dim = config.head_dim();
  const std::string head = head_dim ? std::to_string(*head_dim) : kDash;
  std::string out = "text:\n";
  if (!config.text_config) return out + "  (no text_config)\n  head_dim:      " + head + "\n";
  const loader::TextConfig& t = *config.text_config;
  // Both counts must be present and the divisor non-zero, otherwise a dash is printed and no
  // division takes place. 32 query heads over 8 key-value heads print 4:1; the division is on
  // integers.
  const bool ratio = t.num_attention_heads && t.num_key_value_heads && *t.num_key_value_heads != 0;
  out += "  layers:        " + opt_u32(t.num_hidden_layers) + "\n";
  out += "  hidden_size:   " + opt_u32(t.hidden_size) + "\n";
  out += "  q_heads:       " + opt_u32(t.num_attention_heads) + "\n";
  out += "  kv_heads:      " + opt_u32(t.num_key_value_heads) + "\n";
  out += "  gqa_ratio:     " +
         (ratio ? std::to_string(*t.num_attention_heads / *t.num_key_value_heads) + ":1" : std::string(kDash)) + "\n";
  out += "  head_dim:      " + head + "\n";
  out += "  sliding_window:" + opt_u32(t.sliding_window) + "\n";
  out += "  max_seq_len:   " + opt_u32(t.max_position_embeddings) + "\n";
  return out;
}

// Repeats the report's header and text values as structured fields. Without text_config the text
// fields are left out altogether, while a value missing inside a present text_config is logged as
// a dash.
void log_summary(const std::string& name, const std::string& arch, const loader::ModelConfig& config,
                 const std::string& quant, uint64_t total_tensors) {
  const std::optional<size_t> head_dim = config.head_dim();
  std::vector<LogField> fields = {{"model", name},
                                  {"arch", arch},
                                  {"dtype", config.dtype.value_or(kDash)},
                                  {"quant", quant},
                                  {"head_dim", head_dim ? std::to_string(*head_dim) : kDash},
                                  LogField::number("total_tensors", total_tensors)};
  if (config.text_config) {
    const loader::TextConfig& t = *config.text_config;
    fields.push_back({"num_hidden_layers", opt_u32(t.num_hidden_layers)});
    fields.push_back({"hidden_size", opt_u32(t.hidden_size)});
    fields.push_back({"num_attention_heads", opt_u32(t.num_attention_heads)});
    fields.push_back({"num_key_value_heads", opt_u32(t.num_key_value_heads)});
    fields.push_back({"sliding_window", opt_u32(t.sliding_window)});
    fields.push_back({"max_position_embeddings", opt_u32(t.max_position_embeddings)});
  }
  common::log(common::LogLevel::Info, kTarget, "info summary", std::move(fields));
}

// Requires quantization_config to be set, since it is dereferenced unchecked; run_info makes sure
// of that by testing is_paroquant_block first. A failure to resolve is logged and becomes nullopt,
// so the report loses its paroquant lines but the command carries on.
std::optional<ParoQuantState> paro_state(const std::filesystem::path& dir, const loader::ShardIndex& index,
                                         const loader::ModelConfig& config) {
  auto state = resolve_paro(dir, index, config.quantization_config->krot);
  if (!state.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "run_info: resolve_paro failed",
                {{"error", state.error().display()}});
    return std::nullopt;
  }
  common::log(common::LogLevel::Info, kTarget, "run_info: ParoQuant state resolved",
              {LogField::number("paro_layers", state->layers.size()), LogField::number("krot_max", state->krot_max())});
  return std::move(state).value();
}

// Both optionals are tested before the string is compared. quant_line and the paro_state call rely
// on a true result to dereference quantization_config.
bool is_paroquant_block(const loader::ModelConfig& config) {
  return config.quantization_config && config.quantization_config->quant_method &&
         *config.quantization_config->quant_method == "paroquant";
}

// The forward probe never changes the exit status; only its event write can end the command.
CommandResult<void> forward_probe(const InfoOptions& o, const std::string& arch, const InfoEventSource& events,
                                  std::ostream& out) {
  common::log(common::LogLevel::Info, kTarget, "forward_probe: loading model via arch::load_model",
              {{"arch", arch}, {"device", std::string(device_name(o.device))}});
  auto model = models::arch::load_model(o.model, o.device == mlx::Device::Gpu);
  if (!model.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "forward_probe: arch not supported or load failed",
                {{"error", model.error().display()}});
    // A model that cannot be loaded is an ordinary outcome here: the reason goes to the output and
    // the function returns success, unless the write itself fails.
    return write_out(out, "forward_probe: skipped (" + model.error().display() + ")\n");
  }
  // Must follow the load, whose timings it prints. It does not test the stream, but a failed write
  // stays in the stream state and is caught by the next write_out.
  print_load_phases_json(out);
  common::log(common::LogLevel::Info, kTarget, "forward_probe: running single-token pass token=2");
  auto probe = run_forward_probe(*model, o.device);
  if (!probe.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "forward_probe failed", {{"error", probe.error()}});
    return write_out(out, "forward_probe: error (" + probe.error() + ")\n");
  }
  // The result is written before the event is recorded, so a recorder failure still leaves this
  // line on the output.
  TRY_VOID(write_out(out, "forward_probe: ok  top_token=" + std::to_string(probe->top_token) +
                              "  max_logit=" + fixed_decimals(probe->max_logit, 4) + "\n"));
  common::log(common::LogLevel::Info, kTarget, "forward_probe complete",
              {LogField::number("top_id", probe->top_token), LogField::number("max_logit", probe->max_logit)});
  auto recorded = events.record("stage1", "forward_probe_top_token", "token_id", "", probe->top_token);
  if (!recorded.ok())
    return common::fail(CommandError("metrics record forward probe: " + std::string(recorded.error().text())));
  return {};
}

}  // namespace

std::string model_folder_name(const std::filesystem::path& folder) {
  std::filesystem::path name = folder.filename();
  // A trailing slash makes filename() empty: "models/foo/" has the parent path "models/foo", whose
  // filename is "foo". A path without a trailing slash skips this step.
  if (name.empty() && folder.has_relative_path()) name = folder.parent_path().filename();
  const std::string text = name.string();
  // Names that do not identify a folder, such as "." for the current directory, and names that are
  // not valid UTF-8 fall back to a fixed text, so the report and the log get printable text.
  if (text.empty() || text == "." || text == ".." || !common::is_valid_utf8(text)) return "(unknown)";
  return text;
}

std::string model_path_text(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code overload reports a path that cannot be resolved through ec instead of throwing,
  // and the path is then shown as it was given.
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  return common::utf8_lossy(ec ? folder.string() : canonical.string());
}

// The paroquant block is tested first and wins even if a quantization block is present too. Its
// missing values are shown as defaults, so an empty set gives "paroquant int4 bits=4
// group_size=128 krot=0".
std::string quant_line(const loader::ModelConfig& config) {
  if (is_paroquant_block(config)) {
    const loader::ParoQuantConfig& p = *config.quantization_config;
    return "paroquant int4 bits=" + std::to_string(p.bits.value_or(4)) +
           " group_size=" + std::to_string(p.group_size.value_or(128)) + " krot=" + std::to_string(p.krot.value_or(0));
  }
  if (!config.quantization) return kDash;
  const loader::QuantConfig& q = *config.quantization;
  const std::string sizes = " bits=" + std::to_string(q.bits) + " group_size=" + std::to_string(q.group_size);
  // A block without a mode is marked as default, so 4 bits in groups of 64 read "affine(default)
  // bits=4 group_size=64", whereas an explicit mode is printed as written.
  if (!q.mode) return "affine(default)" + sizes;
  return *q.mode + sizes;
}

// The short form stored with the events, taken from config.quantization alone. Group size 64
// without a mode gives "affine g64", and a config without that block gives "none".
std::string quant_label(const loader::ModelConfig& config) {
  if (!config.quantization) return "none";
  return config.quantization->mode.value_or("affine") + " g" + std::to_string(config.quantization->group_size);
}

CommandResult<int> run_info(const InfoOptions& o, metrics::EventRecorder& recorder, std::ostream& out) {
  auto loaded_config = loader::load_config(o.model);
  if (!loaded_config.ok()) return common::fail(CommandError("load_config: " + loaded_config.error().display()));
  // A reference into loaded_config, which therefore has to stay alive and unmoved to the end of
  // the function. The same holds for index below.
  const loader::ModelConfig& config = *loaded_config;
  auto loaded_index = loader::load_shard_index(o.model);
  if (!loaded_index.ok()) return common::fail(CommandError("load_shard_index: " + loaded_index.error().display()));
  const loader::ShardIndex& index = *loaded_index;

  const std::string name = model_folder_name(o.model);
  const std::string arch = join_architectures(config);
  // Keeps a plain pointer to the caller's recorder, which must outlive the probes that receive
  // this object.
  const InfoEventSource events{model_path_text(o.model), quant_label(config), &recorder};
  const std::string quant = quant_line(config);
  const std::optional<ParoQuantState> paro =
      is_paroquant_block(config) ? paro_state(o.model, index, config) : std::nullopt;

  auto resolved = resolve_tensor_kinds(index);
  if (!resolved.ok()) return common::fail(CommandError("resolve: " + resolved.error().display()));
  const bool nvfp4_mode = mode_is(config, "nvfp4");
  const KindTally kinds = tally_kinds(*resolved, nvfp4_mode);
  // An ordered map, so files are listed and recorded in name order. If two tensors map to one file
  // and a third to another, the counts are 2 and 1 and total_tensors is 3.
  std::map<std::string, uint64_t> shards;
  for (const auto& [_, shard] : index.weight_map) ++shards[shard];
  const uint64_t total_tensors = index.weight_map.size();

  std::string report = "model: " + name + "\npath:  " + events.model_path + "\narch:  " + arch +
                       "\ndtype: " + config.dtype.value_or(kDash) + "\nquant: " + quant + "\n";
  if (paro) {
    report += "paroquant_layers: " + std::to_string(paro->layers.size()) + "\n";
    report += "paroquant_krot_max: " + std::to_string(paro->krot_max()) + "\n";
    report += "paroquant_rotation_tensor_slots: " + std::to_string(3 * paro->layers.size()) + "\n";
  }
  report += text_block(config);
  log_summary(name, arch, config, quant, total_tensors);
  report += "shards:\n  count: " + std::to_string(shards.size()) + "\n";
  for (const auto& [file, count] : shards) report += "  " + file + " \xE2\x80\x94 " + std::to_string(count) + " tensors\n";
  report += "resolved:\n  plain:     " + std::to_string(kinds.plain) + "\n  affine:    " + std::to_string(kinds.affine) +
            "\n  mxfp:      " + std::to_string(kinds.mxfp) + "\n";
  if (nvfp4_mode) report += "  nvfp4:     " + std::to_string(kinds.nvfp4) + "\n";
  if (kinds.paroquant != 0) report += "  paroquant: " + std::to_string(kinds.paroquant) + "\n";
  if (kinds.unknown != 0) report += "  unknown:   " + std::to_string(kinds.unknown) + "\n";
  report += "total_tensors: " + std::to_string(total_tensors) + "\n";
  TRY_VOID(write_out(out, report));

  // Turns a recorder failure into a CommandError, which ends the command through TRY_VOID. By then
  // the report has already been written.
  auto stage0 = [&](std::string_view op, std::string_view notes, double value) -> CommandResult<void> {
    auto recorded = events.record("stage0", op, "count", notes, value);
    if (!recorded.ok()) return common::fail(CommandError("metrics record: " + std::string(recorded.error().text())));
    return {};
  };
  TRY_VOID(stage0("total_tensors", "", static_cast<double>(total_tensors)));
  for (const auto& [file, count] : shards) TRY_VOID(stage0("shard_tensors", file, static_cast<double>(count)));
  // The op names pair with the tally fields by hand. Zero counts are recorded too, although the
  // report leaves some of them out, so a new field needs an entry here as well as a report line.
  const std::pair<const char*, uint64_t> tallies[] = {
      {"resolved_plain", kinds.plain},         {"resolved_affine", kinds.affine}, {"resolved_mxfp", kinds.mxfp},
      {"resolved_nvfp4", kinds.nvfp4},         {"resolved_paroquant", kinds.paroquant},
      {"resolved_unknown", kinds.unknown}};
  for (const auto& [op, count] : tallies) TRY_VOID(stage0(op, "", static_cast<double>(count)));

  // Runs without an option, on the declared mode alone. A probe error is logged and printed but
  // does not change the status; a failed write to the output does end the command.
  if (mode_is(config, "mxfp8")) {
    auto decoded = run_decode_probe(o.model, index, *resolved, events);
    if (decoded.ok()) {
      TRY_VOID(write_out(out, "decode_probe: " + *decoded + "\n"));
    } else {
      common::log(common::LogLevel::Warn, kTarget, "decode probe failed", {{"error", decoded.error()}});
      TRY_VOID(write_out(out, "decode_probe: error (" + decoded.error() + ")\n"));
    }
  }
  if (o.probe_forward) TRY_VOID(forward_probe(o, arch, events, out));
  // Without the smoke probe the status is 0 at this point, whatever the decode and forward probes
  // printed.
  if (!o.probe_smoke) return 0;
  return run_smoke_probe_report({o.model, arch, o.device, o.kv_quant, o.max_ctx}, events, out);
}

std::string kernel_switch_table(const kernel_switches::KernelSwitches& values) {
  constexpr const char* kDash = "\xE2\x80\x94";
  auto or_dash = [&](const char* text) { return std::string(*text != '\0' ? text : kDash); };
  auto padded = [](std::string text, size_t width) {
    size_t chars = 0;  // UTF-8 code points, so the dash takes one column
    // Bytes of the form 10xxxxxx continue a character and are not counted. The dash has three
    // bytes but counts as one, so in a column of width 13 it gets 12 spaces, then the separating
    // space. Longer text is not cut and still gets that space.
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars < width) text.append(width - chars, ' ');
    return text + ' ';
  };
  auto line = [&](const std::string& name, const std::string& value, const std::string& variable,
                  const std::string& option, const std::string& chooses) {
    return padded(name, 20) + padded(value, 13) + padded(variable, 26) + padded(option, 30) + chooses + "\n";
  };
  std::string out = line("switch", "value", "variable", "option", "chooses");
  out += line("------", "-----", "--------", "------", "-------");
  for (const kernel_switches::SwitchRow& row : kernel_switches::switch_rows()) {
    std::string chooses = std::string(row.chooses) + "; " + row.reads;
    std::string gates;
    // Looks up the reverse relation: each kind names the switch that gates it, and the kinds that
    // name this row's key are joined with commas. A switch that gates nothing gets no "gates"
    // part.
    for (const kv_quant::KvQuant::Kind kind : kv_quant::all_kv_quant_kinds())
      if (kv_quant::gating_switch(kind) == row.key)
        gates += (gates.empty() ? "" : ", ") + std::string(kv_quant::kv_quant_kind_name(kind));
    if (!gates.empty()) chooses += "; gates " + gates;
    out += line(row.name, row.shown(values), or_dash(row.variable), or_dash(row.option), chooses);
  }
  return out;
}

}  // namespace tessel::commands

// The SSD tier's round trip per cache type and model family: does a prompt served from its block
// on disk answer as the first prefill did? One line per case:
//
//   ssdroundtrip family=F kv=TYPE prompt_tokens=P tokens=N same=yes|no first_diff=none|I
//                served_from=block|prefill block_read=yes|no [margin=M]
//
//   ssd_round_trip_bench [--family NAME|all] [--kv TYPE] [--prompt-tokens P] [--tokens N] [--dir PATH]
//
// Each case runs in two child processes, as a server and its restart would. The first loads a
// random-weight folder, attaches the tier as `tessel serve` does, greedily decodes N tokens after
// the prompt, then runs a second prompt so that the single RAM slot evicts the first to disk. The
// second process starts with nothing in RAM, runs the first prompt again through the family's
// prompt cache (a RAM miss, read back from the block) and decodes N tokens. same: the two runs'
// tokens agree; first_diff: the first step where they do not; served_from: the second run resumed
// the hydrated prefix (block) or the prompt cache declined it and prefilled the whole prompt;
// block_read: the block was found and read back at all; margin: the first run's log-probability
// of its token minus that of the runner-up at first_diff (a near tie when small).
//
// The folders have twelve layers: the run's cache type reaches layers 2 and 3 (the first two and
// the last eight keep k8v8), and heads of 64 let every codec tile its rows. Families that pin
// unquantized caches get only kv=none. The runtime's threads: TESSEL_CPU_THREADS, else 2.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/kv-ssd/ssd_tier.h"
#include "tessel/loader/config.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/family/family.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/ssd_tier/ssd_tier.h"
#include "tessel/models/text_generation/snapshot.h"
#include "scratch_folder.h"
#include "testkit/model_folder.h"

namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
namespace models = tessel::models;
using tessel::mlx::Device;
using Kind = kq::KvQuant::Kind;

constexpr Device kDevice = Device::Cpu;
constexpr uint32_t kLayers = 12;
constexpr uint32_t kHeadDim = 64;

// One family the prompt cache spills: its name on the command line and its random folder.
struct FamilyCase {
  const char* name;
  void (*recipe)(testkit::ModelFolderRecipe&);
  bool in_default_set;
};

void plain_attention(testkit::ModelFolderRecipe& r, testkit::ModelFamily family) {
  r.family = family;
  r.shape.num_layers = kLayers;
  r.shape.num_kv_heads = 2;
  r.shape.head_dim = kHeadDim;
}

// Twelve entries of a two-kind layer list: layer 2 takes `third`, layer 3 the other kind.
std::vector<std::string> alternating(const char* third, const char* other, int period) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < kLayers; ++i) out.push_back(i % period == 2 % period ? third : other);
  return out;
}

const FamilyCase kFamilies[] = {
    {"qwen3", [](testkit::ModelFolderRecipe& r) { plain_attention(r, testkit::ModelFamily::Qwen3); }, true},
    {"gemma4",
     [](testkit::ModelFolderRecipe& r) {
       r.family = testkit::ModelFamily::Gemma4;
       r.shape.num_kv_heads = 2;
       r.shape.head_dim = kHeadDim;
       r.shape.sliding_window = 64;
       r.gemma4.global_head_dim = 2 * kHeadDim;
       // Full attention at layer 2 and every third layer after it, sliding windows between.
       r.gemma4.layer_types = alternating("full_attention", "sliding_attention", 3);
     },
     true},
    {"qwen3_5",
     [](testkit::ModelFolderRecipe& r) {
       plain_attention(r, testkit::ModelFamily::Qwen3_5Moe);
       r.qwen3_5.full_attention_interval = 2;
     },
     true},
    // Plain attention over hidden / heads: 256 / 4 heads of 64.
    {"qwen2",
     [](testkit::ModelFolderRecipe& r) {
       plain_attention(r, testkit::ModelFamily::Qwen2);
       r.shape.hidden_size = 4 * kHeadDim;
     },
     false},
    {"bitnet",
     [](testkit::ModelFolderRecipe& r) {
       plain_attention(r, testkit::ModelFamily::BitNet);
       r.shape.hidden_size = 4 * kHeadDim;
     },
     false},
    {"laguna",
     [](testkit::ModelFolderRecipe& r) {
       plain_attention(r, testkit::ModelFamily::Laguna);
       r.laguna.layer_types = alternating("full_attention", "sliding_attention", 2);
     },
     false},
    {"gemma3",
     [](testkit::ModelFolderRecipe& r) {
       plain_attention(r, testkit::ModelFamily::Gemma3);
       r.shape.sliding_window = 64;
     },
     false},
    {"qwen3_vl_moe",
     [](testkit::ModelFolderRecipe& r) {
       plain_attention(r, testkit::ModelFamily::Qwen3VlMoe);
       r.qwen3_vl_moe.mrope_section = {16, 8, 8};
     },
     false},
};

// Every cache type `--kv-quant` accepts: each named type, and the payload types in the forms
// their help and aliases give ("mixed" is k8/v4 in groups of 64).
std::vector<kq::KvQuant> served_cache_types() {
  std::vector<kq::KvQuant> out;
  for (Kind kind : kq::all_kv_quant_kinds()) {
    if (kind == Kind::Mixed || kind == Kind::RotK || kind == Kind::RotorK3Asym || kind == Kind::RotorK4Asym) continue;
    out.emplace_back(kind);
  }
  for (const char* text : {"mixed_k8g64_v4g64", "mixed_k4g64_v4g64", "mixed_k3g64_v3g64", "mixed_k2g64_v2g64",
                           "rot_k_v4g64", "rotor_k_3_asym_v4_g64", "rotor_k_4_asym_v3_g64"})
    out.push_back(kq::kv_quant_from_str(text).value());
  return out;
}

// Distinct prompts of n tokens for distinct bases, inside every folder's vocabulary.
std::vector<uint32_t> prompt_of(uint32_t base, size_t n) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (base + static_cast<uint32_t>(i) * 7) % 300;
  return out;
}

// What one generation answered and how its prompt was found.
struct RunRecord {
  std::vector<uint32_t> ids;
  std::vector<float> margins;  // per step: the chosen token's log-probability minus the runner-up's
  bool block_read = false;     // the prompt's block was read back from disk
  bool prefix_served = false;  // the run resumed a stored prefix and prefilled only the rest
  bool spilled = false;        // first run: the prompt's block reached the index
  std::string error;
};

RunRecord failed(std::string error) {
  RunRecord r;
  r.error = std::move(error);
  return r;
}

void write_record(const fs::path& path, const RunRecord& r) {
  std::ofstream out(path);
  out << r.block_read << ' ' << r.prefix_served << ' ' << r.spilled << ' ' << r.ids.size() << '\n';
  for (size_t i = 0; i < r.ids.size(); ++i) out << r.ids[i] << ' ' << r.margins[i] << '\n';
  out << r.error << '\n';
}

RunRecord read_record(const fs::path& path) {
  RunRecord r;
  std::ifstream in(path);
  size_t n = 0;
  if (!(in >> r.block_read >> r.prefix_served >> r.spilled >> n)) {
    r.error = "the run left no record";
    return r;
  }
  r.ids.resize(n);
  r.margins.resize(n);
  for (size_t i = 0; i < n; ++i) in >> r.ids[i] >> r.margins[i];
  in >> std::ws;
  std::getline(in, r.error);
  return r;
}

// A count of the text model's configuration: its text_config's, else the top level's.
uint64_t text_count(const tessel::loader::ModelConfig& config, std::optional<uint32_t> tessel::loader::TextConfig::*field,
                    const char* key) {
  if (config.text_config && ((*config.text_config).*field)) return *((*config.text_config).*field);
  const auto* value = config.extra(key);
  return value != nullptr && value->is_number_unsigned() ? value->get<uint64_t>() : 0;
}

struct Layout {
  std::string arch;
  uint64_t layers = 0, kv_heads = 0, head_dim = 0, max_context = 0;
};

Layout layout_of(const tessel::loader::ModelConfig& config) {
  return {config.architectures.empty() ? std::string() : config.architectures.front(),
          text_count(config, &tessel::loader::TextConfig::num_hidden_layers, "num_hidden_layers"),
          text_count(config, &tessel::loader::TextConfig::num_key_value_heads, "num_key_value_heads"),
          config.head_dim().value_or(0),
          text_count(config, &tessel::loader::TextConfig::max_position_embeddings, "max_position_embeddings")};
}

// One greedy generation through the family's prompt cache, with one RAM slot as the server is
// given here.
RunRecord generate(const models::arch::Architecture& model, const std::vector<uint32_t>& prompt,
                   const kq::KvQuant& quant, size_t tokens) {
  common::LogCapture log;
  models::GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = tokens;
  args.device = kDevice;
  args.prompt_cache_slots = 1;
  models::SamplingParams sampling;
  sampling.top_logprobs = 2;
  args.sampling = &sampling;
  RunRecord run;
  args.out_ids = &run.ids;
  auto steps = model.generate_greedy(args, quant);
  // The capture keeps the run's events from stderr; its warnings and errors still go there.
  for (const common::LogEvent& e : log.events())
    if (e.level >= common::LogLevel::Warn) std::fprintf(stderr, "%s\n", common::format_log_line(e).c_str());
  if (!steps.ok()) {
    run.error = steps.error().display();
    return run;
  }
  run.ids.clear();
  for (const models::ProbeStep& step : steps.value()) {
    run.ids.push_back(step.token_id);
    const auto& top = step.logprobs ? step.logprobs->top : std::vector<std::pair<uint32_t, float>>{};
    run.margins.push_back(top.size() >= 2 ? top[0].second - top[1].second : NAN);
  }
  run.block_read = log.contains(common::LogLevel::Info, "ssd-hydrate: RAM miss served from SSD tier");
  for (const auto& e : log.find("decode_profile")) {
    const std::string* path = e.field("cache_path");
    run.prefix_served = run.prefix_served || (path != nullptr && *path == "prefix");
  }
  return run;
}

struct CaseArgs {
  fs::path model_dir;
  std::string model_id;  // also the tier's namespace
  kq::KvQuant quant;
  size_t prompt_tokens = 0;
  size_t tokens = 0;
};

// One process's half of a case: load and attach as `tessel serve` does, then the first run and
// its eviction (fresh) or the run after the restart.
RunRecord run_phase(const CaseArgs& c, bool fresh) {
  common::set_min_log_level(common::LogLevel::Warn);
  tessel::kv_ssd::SsdTierConfig tier;
  tier.per_namespace_budget_bytes = uint64_t{1} << 30;
  if (!tessel::kv_ssd::install_config(tier)) return failed("the SSD tier's configuration was not installed");
  auto config = tessel::loader::load_config(c.model_dir);
  if (!config.ok()) return failed("config: " + config.error().display());
  auto loaded = models::arch::load_model(c.model_dir, false);
  if (!loaded.ok()) return failed("load: " + loaded.error().display());
  const Layout layout = layout_of(config.value());
  models::attach_at_load(layout.arch, c.model_id, c.quant, layout.layers, layout.kv_heads, layout.head_dim, kDevice,
                         {models::model_identity_key(models::weights_signature(c.model_dir)), layout.max_context});
  const std::vector<uint32_t> prompt = prompt_of(3, c.prompt_tokens);
  RunRecord run = generate(loaded.value(), prompt, c.quant, c.tokens);
  if (!fresh || !run.error.empty()) return run;

  const RunRecord other = generate(loaded.value(), prompt_of(11, c.prompt_tokens), c.quant, c.tokens);
  if (!other.error.empty()) return failed("evicting run: " + other.error);
  // The spill thread writes the block; wait (at most a minute: synchronisation, not a speed
  // check) for its index row, under the hash of one of the prompt's block-aligned prefixes (the
  // longest, or for recurrent states the last one before the prompt's last token).
  const uint64_t key = tessel::kv_ssd::layout_key(layout.arch, layout.layers, layout.kv_heads, layout.head_dim, c.quant);
  const auto hashes = models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(c.quant, key));
  const auto spilled = [&] {
    auto index = tessel::kv_ssd::SsdKvIndex::open(c.model_id);
    if (!index.ok()) return false;
    for (uint64_t hash : hashes) {
      auto row = index.value().get(tessel::kv_ssd::hash_text(hash), key);
      if (row.ok() && row.value().has_value()) return true;
    }
    return false;
  };
  for (int i = 0; i < 6000 && !spilled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.spilled = spilled();
  return run;
}

// Runs one half in a child process (the parent never starts the runtime, so the fork is safe).
RunRecord in_child(const CaseArgs& c, bool fresh, const fs::path& record) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return failed(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    write_record(record, run_phase(c, fresh));
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return failed("the run's process ended with status " + std::to_string(status));
  return read_record(record);
}

void run_case(const FamilyCase& family, const fs::path& model_dir, const kq::KvQuant& quant, size_t prompt_tokens,
              size_t tokens, const fs::path& work) {
  const std::string kv = quant.fmt();
  const CaseArgs c{model_dir, std::string("ssdrt-") + family.name + "-" + kv, quant, prompt_tokens, tokens};
  const RunRecord first = in_child(c, true, work / "first.txt");
  RunRecord again = first.error.empty() ? in_child(c, false, work / "again.txt") : RunRecord{};
  if (!first.error.empty()) again.error = "first run: " + first.error;
  else if (!again.error.empty()) again.error = "after the restart: " + again.error;
  std::printf("ssdroundtrip family=%s kv=%s prompt_tokens=%zu tokens=%zu", family.name, kv.c_str(), prompt_tokens,
              tokens);
  if (!again.error.empty()) {
    std::printf(" error=\"%s\"\n", again.error.c_str());
    std::fflush(stdout);
    return;
  }
  size_t diff = 0;
  while (diff < first.ids.size() && diff < again.ids.size() && first.ids[diff] == again.ids[diff]) ++diff;
  const bool same = diff == first.ids.size() && diff == again.ids.size();
  std::printf(" same=%s first_diff=%s served_from=%s block_read=%s", same ? "yes" : "no",
              same ? "none" : std::to_string(diff).c_str(), again.prefix_served ? "block" : "prefill",
              again.block_read ? "yes" : (first.spilled ? "no" : "no_block_spilled"));
  if (!same && diff < first.margins.size()) std::printf(" margin=%.4f", first.margins[diff]);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string family_arg, kv_arg;
  size_t prompt_tokens = 800, tokens = 16;
  fs::path parent = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* value = argv[i + 1];
    if (a == "--family") family_arg = value;
    else if (a == "--kv") kv_arg = value;
    else if (a == "--prompt-tokens") prompt_tokens = std::strtoul(value, nullptr, 10);
    else if (a == "--tokens") tokens = std::strtoul(value, nullptr, 10);
    else if (a == "--dir") parent = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<kq::KvQuant> types = served_cache_types();
  if (!kv_arg.empty()) {
    auto parsed = kq::kv_quant_from_str(kv_arg);
    if (!parsed.ok()) {
      std::fprintf(stderr, "--kv: %s\n", parsed.error().message().c_str());
      return 2;
    }
    types = {parsed.value()};
  }
  const fs::path scratch = kvbench::make_scratch(parent, "ssd_round_trip");
  // The tier's namespaces go under the scratch folder, never into the user's home.
  ::setenv("TESSEL_HOME", (scratch / "home").c_str(), 1);
  ::setenv("TESSEL_CPU_THREADS", "2", 0);
  bool matched = false;
  for (const FamilyCase& family : kFamilies) {
    const bool chosen = family_arg.empty() ? family.in_default_set : (family_arg == "all" || family_arg == family.name);
    if (!chosen) continue;
    matched = true;
    testkit::ModelFolderRecipe recipe;
    family.recipe(recipe);
    const fs::path dir = scratch / family.name;
    testkit::write_model_folder(dir, recipe);
    const auto arch = tessel::loader::load_config(dir);
    const auto named = arch.ok() && !arch->architectures.empty() ? models::family::find(arch->architectures.front())
                                                                 : std::nullopt;
    const bool pinned = named && named->family->pins_unquantized_kv;
    for (const kq::KvQuant& quant : types) {
      if (pinned && quant.kind() != Kind::None) continue;
      run_case(family, dir, quant, prompt_tokens, tokens, scratch);
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (!matched) {
    std::fprintf(stderr, "--family: no family named %s\n", family_arg.c_str());
    return 2;
  }
  return 0;
}

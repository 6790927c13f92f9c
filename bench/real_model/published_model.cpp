#include "published_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/affine_least_squares.h"
#include "common/fd.h"
#include "common/half.h"
#include "common/hub_environment.h"
#include "common/read_file.h"
#include "common/safetensors.h"
#include "folder_tensors.h"
#include "halyard/helpers/downloader/model_downloader.h"
#include "common/cancel_flag.h"
#include "halyard/base/foundation/clock.h"
#include "quarry/download/progress.h"
#include "tessel/loader/shards.h"
#include "testkit/affine_quant.h"
#include "testkit/model_folder.h"
#include "testkit/real_model.h"
#include "testkit/safetensors_writer.h"

namespace real_model {
namespace {

namespace fs = std::filesystem;
namespace st = common::safetensors;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const fs::path& folder, const std::string& what) {
  throw std::runtime_error(folder.string() + ": " + what);
}

// What a text model's folder needs; the rest of a repository (other formats, read-mes, runs)
// stays on the hub.
bool wanted(const std::string& path) {
  static const char* const kFiles[] = {"config.json",          "generation_config.json", "tokenizer.json",
                                       "tokenizer_config.json", "special_tokens_map.json", "chat_template.jinja",
                                       "chat_template.json",    "model.safetensors.index.json"};
  if (path.find('/') != std::string::npos) return false;
  for (const char* f : kFiles)
    if (path == f) return true;
  return path.size() > 12 && path.ends_with(".safetensors");
}

Json read_json(const fs::path& file) {
  std::ifstream in(file);
  if (!in) fail(file, "cannot be read");
  try {
    return Json::parse(in);
  } catch (const std::exception& e) {
    fail(file, std::string("is not JSON: ") + e.what());
  }
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out.flush()) fail(file, "cannot be written");
}

using Tensors = peer::FolderTensors;

const char* dtype_text(st::Dtype d) {
  switch (d) {
    case st::Dtype::BF16: return "BF16";
    case st::Dtype::F16: return "F16";
    case st::Dtype::F32: return "F32";
    default: return nullptr;
  }
}

std::vector<float> floats_of(const st::TensorView& t) {
  const size_t n = t.data.size() / (t.dtype == st::Dtype::F32 ? 4 : 2);
  std::vector<float> out(n);
  const uint8_t* p = t.data.data();
  for (size_t i = 0; i < n; ++i) {
    if (t.dtype == st::Dtype::F32) {
      std::memcpy(&out[i], p + 4 * i, 4);
    } else {
      const uint16_t h = uint16_t(p[2 * i] | p[2 * i + 1] << 8);
      out[i] = t.dtype == st::Dtype::BF16 ? common::bf16_to_f32(h) : common::f16_to_f32(h);
    }
  }
  return out;
}

std::vector<uint64_t> shape_of(const st::TensorView& t) { return {t.shape.begin(), t.shape.end()}; }

// The tokenizer files and chat template of one folder copied into another. tessel reads the
// template from chat_template.jinja; a folder that keeps it in tokenizer_config.json gets the
// file written from there.
void copy_side_files(const fs::path& from, const fs::path& to) {
  for (const char* f : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "generation_config.json",
                        "chat_template.jinja", "chat_template.json"}) {
    if (fs::exists(from / f)) fs::copy_file(from / f, to / f, fs::copy_options::overwrite_existing);
  }
  if (!fs::exists(to / "chat_template.jinja") && fs::exists(to / "tokenizer_config.json")) {
    const Json config = read_json(to / "tokenizer_config.json");
    if (config.contains("chat_template") && config["chat_template"].is_string())
      write_text(to / "chat_template.jinja", config["chat_template"].get<std::string>());
  }
}

// The mark the affine writer leaves in each searched form's folder. A searched form without it
// (written by an older writer with the min/max grid) or with another mark is written again,
// once; a min/max form's bits never changed, so one that is there is kept.
constexpr const char* kAffineMarkFile = "affine_writer.txt";
constexpr const char* kSearchedMark = "least-squares groups as stored in bf16\n";

bool written(const fs::path& folder) { return fs::exists(folder / "config.json"); }

bool current_affine(const fs::path& folder, bool searched) {
  if (!written(folder)) return false;
  if (!searched) return true;
  const auto mark = common::read_whole_file(folder / kAffineMarkFile);
  return mark.ok() && *mark == kSearchedMark;
}

// Builds a folder beside its place and renames it in (in place of one that is not `current`),
// so a half-written folder is never taken for a whole one; one writer at a time.
template <class Current, class Write>
void build_folder(const fs::path& out, Current current, Write write) {
  if (current(out)) return;
  const CacheEntryLock lock(out);
  if (current(out)) return;
  const fs::path partial = out.string() + ".partial";
  fs::remove_all(partial);
  fs::create_directories(partial);
  write(partial);
  fs::remove_all(out);
  fs::rename(partial, out);
}

template <class Write>
void build_folder(const fs::path& out, Write write) {
  build_folder(out, written, write);
}

}  // namespace

CacheEntryLock::CacheEntryLock(const fs::path& entry) {
  fs::create_directories(entry.parent_path());
  const fs::path path = entry.string() + ".lock";
  fd_ = common::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_) fail(path, std::string("could not open: ") + std::strerror(errno));
  while (::flock(fd_.get(), LOCK_EX) != 0)
    if (errno != EINTR) fail(path, std::string("could not lock: ") + std::strerror(errno));
}

common::Result<fs::path, FetchError> fetch(const std::string& repo, std::ostream& progress, bool redraw) {
  const auto slash = repo.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() || repo.find('/', slash + 1) != std::string::npos ||
      repo.find("..") != std::string::npos)
    return common::fail(FetchError{"a model is named <org>/<name>, not \"" + repo + "\"", 0});
  halyard::SystemClock clock;
  halyard::ModelDownloader::Options options;
  options.hubBaseURL = common::hub_environment().endpoint;
  // An unreachable hub is an answer here, not a reason to wait: the listing gets a minute, the
  // files as long as a slow line needs.
  halyard::ModelDownloader::Options listing_options = options;
  listing_options.resourceTimeout = std::chrono::minutes(1);
  options.resourceTimeout = std::chrono::hours(2);
  halyard::ModelDownloader lister(listing_options, clock);
  halyard::ModelDownloader downloader(options, clock);
  common::CancelFlag cancel;
  auto listing = lister.listFiles(repo, "main", cancel);
  if (!listing.ok())
    return common::fail(FetchError{"the hub's listing of " + repo + ": " + listing.error().description(),
                                   listing.error().status});
  std::vector<halyard::RemoteFile> files;
  for (const auto& f : *listing)
    if (wanted(f.path)) files.push_back(f);
  const fs::path folder = testkit::model_cache_dir() / repo;
  if (downloader.failedFiles(files, folder).empty()) return folder;

  quarry::download::Progress lines(progress, redraw);
  lines.line("fetching " + repo + " into " + folder.string());
  lines.begin_file(repo);
  auto done = downloader.download(
      repo, "main", files, folder,
      [&](const halyard::DownloadProgress& p) { lines.update(uint64_t(p.downloadedBytes), uint64_t(p.totalBytes)); },
      cancel);
  int64_t total = 0;
  for (const auto& f : files) total += f.size;
  lines.end_file(uint64_t(total), done.ok());
  if (!done.ok())
    return common::fail(FetchError{"downloading " + repo + ": " + done.error().description(), done.error().status});
  return folder;
}

fs::path form_folder(const std::string& repo, const std::string& form) {
  const fs::path base = testkit::model_cache_dir() / "tessel" / repo;
  return form == "bf16" ? base : fs::path(base.string() + "-" + form);
}

bool loads_as_is(const fs::path& folder) {
  const Json config = read_json(folder / "config.json");
  return config.value("model_type", "") != "llama";
}

void write_qwen2_layout(const fs::path& llama, const fs::path& out) {
  Json config = read_json(llama / "config.json");
  if (config.value("model_type", "") != "llama") fail(llama, "config.json's model_type is not llama");
  if (config.value("attention_bias", false) || config.value("mlp_bias", false))
    fail(llama, "attention or MLP biases have no place in the Qwen2 layout");
  if (config.contains("rope_scaling") && !config["rope_scaling"].is_null())
    fail(llama, "scaled rotary positions (rope_scaling) have no place in the Qwen2 layout");
  if (config.value("hidden_act", "silu") != "silu") fail(llama, "the MLP's activation is not silu");
  const uint64_t hidden = config.value("hidden_size", uint64_t(0));
  const uint64_t heads = config.value("num_attention_heads", uint64_t(0));
  const uint64_t kv_heads = config.value("num_key_value_heads", heads);
  if (heads == 0 || hidden % heads != 0) fail(llama, "hidden_size is not a multiple of num_attention_heads");
  const uint64_t head_dim = hidden / heads;
  if (config.contains("head_dim") && config["head_dim"].get<uint64_t>() != head_dim)
    fail(llama, "head_dim is not hidden_size / num_attention_heads");

  Json qwen2 = config;
  qwen2["architectures"] = Json::array({"Qwen2ForCausalLM"});
  qwen2["model_type"] = "qwen2";
  qwen2["num_key_value_heads"] = kv_heads;
  qwen2["tie_word_embeddings"] = config.value("tie_word_embeddings", false);
  qwen2.erase("attention_bias");
  qwen2.erase("mlp_bias");
  qwen2.erase("pretraining_tp");
  qwen2.erase("head_dim");

  build_folder(out, [&](const fs::path& dir) {
    const Tensors tensors(llama);
    testkit::SafetensorsWriter writer;
    st::Dtype dtype = st::Dtype::BF16;
    for (const auto& [name, t] : tensors.all()) {
      const char* type = dtype_text(t.dtype);
      if (type == nullptr) fail(llama, name + " is not a float tensor");
      dtype = t.dtype;
      writer.add(name, type, shape_of(t), std::string(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
    }
    const size_t width = dtype == st::Dtype::F32 ? 4 : 2;
    for (uint64_t i = 0; i < qwen2.value("num_hidden_layers", uint64_t(0)); ++i) {
      const std::string a = "model.layers." + std::to_string(i) + ".self_attn.";
      writer.add(a + "q_proj.bias", dtype_text(dtype), {heads * head_dim}, std::string(heads * head_dim * width, '\0'));
      writer.add(a + "k_proj.bias", dtype_text(dtype), {kv_heads * head_dim}, std::string(kv_heads * head_dim * width, '\0'));
      writer.add(a + "v_proj.bias", dtype_text(dtype), {kv_heads * head_dim}, std::string(kv_heads * head_dim * width, '\0'));
    }
    writer.set_metadata({{"format", "pt"}});
    writer.write(dir / "model.safetensors");
    write_text(dir / "config.json", qwen2.dump(2) + "\n");
    copy_side_files(llama, dir);
  });
}

void write_affine(const fs::path& folder, const fs::path& out, unsigned bits, unsigned group_size, bool searched) {
  Json config = read_json(folder / "config.json");
  build_folder(out, [searched](const fs::path& f) { return current_affine(f, searched); }, [&](const fs::path& dir) {
    const Tensors tensors(folder);
    testkit::SafetensorsWriter writer;
    for (const auto& [name, t] : tensors.all()) {
      const char* type = dtype_text(t.dtype);
      if (type == nullptr) fail(folder, name + " is not a float tensor (the folder is quantized already)");
      const bool matrix = t.shape.size() == 2 && name.ends_with(".weight") && !name.ends_with("norm.weight");
      if (!matrix) {
        writer.add(name, type, shape_of(t), std::string(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
        continue;
      }
      const size_t rows = t.shape[0], cols = t.shape[1];
      const testkit::AffineQuantized q =
          searched ? testkit::quantize_affine_least_squares(floats_of(t), rows, cols, bits, group_size,
                                                            common::affine::bf16_stored)
                   : testkit::quantize_affine(floats_of(t), rows, cols, bits, group_size);
      const std::string stem = name.substr(0, name.size() - 7);
      writer.add(stem + ".weight", "U32", {rows, cols * bits / 32}, testkit::bytes_of(q.packed));
      writer.add(stem + ".scales", "BF16", {rows, cols / group_size}, testkit::encode_floats(q.scales, testkit::WeightDtype::BF16));
      writer.add(stem + ".biases", "BF16", {rows, cols / group_size}, testkit::encode_floats(q.biases, testkit::WeightDtype::BF16));
    }
    writer.set_metadata({{"format", "mlx"}});
    writer.write(dir / "model.safetensors");
    config["quantization"] = {{"group_size", group_size}, {"bits", bits}};
    write_text(dir / "config.json", config.dump(2) + "\n");
    copy_side_files(folder, dir);
    if (searched) write_text(dir / kAffineMarkFile, kSearchedMark);
  });
}

namespace {

// Groups of 64 as the MLX community folders have them, and of 32 as llama.cpp's Q4_0 blocks.
// Only the groups of 32 are searched: that lowered the perplexity of SmolLM2-135M and -360M
// alike, while every searched grid tried at 64 (plain, weighed by magnitude, keeping the
// largest value) lost to the min/max grid on -360M, and at 8 bits the min/max grid is as good
// (bench/real_model/quality.sh measures them).
const struct {
  const char* form;
  unsigned bits, group_size;
  bool searched;
} kForms[] = {{"affine8", 8, 64, false}, {"affine4", 4, 64, false}, {"affine4-g32", 4, 32, true}};

}  // namespace

bool quantized_form(const std::string& form) {
  return std::any_of(std::begin(kForms), std::end(kForms), [&](const auto& f) { return form == f.form; });
}

fs::path ensure_form(const std::string& repo, const fs::path& downloaded, const std::string& form, std::ostream& progress) {
  const auto* f = std::find_if(std::begin(kForms), std::end(kForms), [&](const auto& row) { return form == row.form; });
  if (f == std::end(kForms)) throw std::runtime_error("no quantized form is named \"" + form + "\"");
  const fs::path q = form_folder(repo, f->form);
  if (!current_affine(q, f->searched)) {
    progress << (written(q) ? "rewriting (an older writer's) " : "writing ") << q << "\n" << std::flush;
    write_affine(downloaded, q, f->bits, f->group_size, f->searched);
  }
  return q;
}

fs::path ensure_forms(const std::string& repo, const fs::path& downloaded, std::ostream& progress) {
  const fs::path bf16 = form_folder(repo, "bf16");
  if (!fs::exists(bf16 / "config.json")) {
    progress << "writing " << bf16 << "\n" << std::flush;
    if (loads_as_is(downloaded)) {
      build_folder(bf16, [&](const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator(downloaded))
          if (entry.is_regular_file() && !entry.path().string().ends_with(".part") &&
              !entry.path().filename().string().starts_with("."))
            fs::copy_file(entry.path(), dir / entry.path().filename());
        copy_side_files(downloaded, dir);
      });
    } else {
      write_qwen2_layout(downloaded, bf16);
    }
  }
  for (const auto& f : kForms) {
    const fs::path q = form_folder(repo, f.form);
    if (current_affine(q, f.searched)) continue;
    progress << (written(q) ? "rewriting (an older writer's) " : "writing ") << q << "\n"
             << std::flush;
    write_affine(bf16, q, f.bits, f.group_size, f.searched);
  }
  return bf16;
}

}  // namespace real_model

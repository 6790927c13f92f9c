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
#include <utility>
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
#include "tessel/models/family/family.h"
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

std::string_view bytes_of(const st::TensorView& t) {
  return {reinterpret_cast<const char*>(t.data.data()), t.data.size()};
}

// The tensors an affine form stores as codes with scales and biases: the matrices, the token
// table among them; norms and vectors stay as they are.
bool quantized_matrix(const std::string& name, const st::TensorView& t) {
  return t.shape.size() == 2 && name.ends_with(".weight") && !name.ends_with("norm.weight");
}

// The tokenizer files and chat template of one folder copied into another. tessel reads the
// template from chat_template.jinja; a folder that keeps it in tokenizer_config.json gets the
// file written from there.
void copy_side_files(const fs::path& from, const fs::path& to) {
  for (const char* f : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "generation_config.json",
                        "chat_template.jinja", "chat_template.json"}) {
    if (!fs::exists(from / f)) continue;
    if (fs::exists(to / f) && fs::equivalent(from / f, to / f)) continue;  // already linked
    fs::copy_file(from / f, to / f, fs::copy_options::overwrite_existing);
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

// tessel's own table of the architectures it loads decides, so a family added there is fetched
// without a change here.
common::Result<void, FetchError> check_architecture(const std::string& repo, const fs::path& folder) {
  const auto refuse = [&](const std::string& why) {
    return common::fail(FetchError{repo + ": " + why + "; its weights are not fetched and no form is written", 0, true});
  };
  Json config;
  try {
    config = read_json(folder / "config.json");
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  const auto architectures = config.find("architectures");
  if (architectures == config.end() || !architectures->is_array() || architectures->empty() ||
      !architectures->front().is_string())
    return refuse("config.json names no architecture");
  const std::string name = architectures->front().get<std::string>();
  if (tessel::models::family::find(name)) return {};
  std::string served;
  for (const auto& family : tessel::models::family::kFamilies)
    for (const auto& n : *family.names) served += (served.empty() ? "" : ", ") + std::string(*n.name);
  return refuse("its architecture " + name + " is not one tessel loads (" + served + ")");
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
  halyard::ModelDownloader::Options options = halyard::ModelDownloader::hubOptions(common::hub_environment());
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
  // The weights wait until config.json shows a model tessel loads: a checkpoint of another
  // architecture would cost its whole size in downloads (and its forms four times that on disk)
  // for nothing.
  std::vector<halyard::RemoteFile> side_files, weights;
  for (const auto& f : *listing)
    if (wanted(f.path)) (f.path.ends_with(".safetensors") ? weights : side_files).push_back(f);
  const fs::path folder = testkit::model_cache_dir() / repo;
  quarry::download::Progress lines(progress, redraw);
  bool announced = false;
  const auto complete = [&](const std::vector<halyard::RemoteFile>& files,
                            const std::string& what) -> common::Result<void, FetchError> {
    if (downloader.failedFiles(files, folder).empty()) return {};
    if (!std::exchange(announced, true)) lines.line("fetching " + repo + " into " + folder.string());
    lines.begin_file(repo + " " + what);
    auto done = downloader.download(
        repo, "main", files, folder,
        [&](const halyard::DownloadProgress& p) { lines.update(uint64_t(p.downloadedBytes), uint64_t(p.totalBytes)); },
        cancel);
    int64_t total = 0;
    for (const auto& f : files) total += f.size;
    lines.end_file(uint64_t(total), done.ok());
    if (!done.ok())
      return common::fail(FetchError{"downloading " + repo + ": " + done.error().description(), done.error().status});
    return {};
  };
  if (auto done = complete(side_files, "(configuration and tokenizer)"); !done.ok()) return common::fail(done.error());
  if (auto served = check_architecture(repo, folder); !served.ok()) return common::fail(served.error());
  if (auto done = complete(weights, "(weights)"); !done.ok()) return common::fail(done.error());
  return folder;
}

fs::path form_folder(const std::string& repo, const std::string& form) {
  const fs::path base = testkit::model_cache_dir() / "tessel" / repo;
  return form == "bf16" ? base : fs::path(base.string() + "-" + form);
}

void write_affine(const fs::path& folder, const fs::path& out, unsigned bits, unsigned group_size, bool searched) {
  Json config = read_json(folder / "config.json");
  build_folder(out, [searched](const fs::path& f) { return current_affine(f, searched); }, [&](const fs::path& dir) {
    const Tensors tensors(folder);
    // Every slot first, from the shapes alone, so the header goes to disk before any tensor is
    // quantized.
    std::vector<testkit::SafetensorsSlot> slots;
    for (const auto& [name, t] : tensors.all()) {
      const char* type = dtype_text(t.dtype);
      if (type == nullptr) fail(folder, name + " is not a float tensor (the folder is quantized already)");
      if (!quantized_matrix(name, t)) {
        slots.push_back({name, type, shape_of(t)});
        continue;
      }
      const uint64_t rows = t.shape[0], cols = t.shape[1];
      if (cols % group_size != 0 || cols * bits % 32 != 0)
        fail(folder, name + "'s " + std::to_string(cols) + " columns are not whole groups of " +
                         std::to_string(group_size) + " at " + std::to_string(bits) + " bits");
      const std::string stem = name.substr(0, name.size() - 7);
      slots.push_back({stem + ".weight", "U32", {rows, cols * bits / 32}});
      slots.push_back({stem + ".scales", "BF16", {rows, cols / group_size}});
      slots.push_back({stem + ".biases", "BF16", {rows, cols / group_size}});
    }
    testkit::SafetensorsFileWriter writer(dir / "model.safetensors", slots, {{"format", "mlx"}});
    for (const auto& [name, t] : tensors.all()) {
      if (!quantized_matrix(name, t)) {
        writer.write_next(bytes_of(t));
        Tensors::release(t);
        continue;
      }
      const size_t rows = t.shape[0], cols = t.shape[1];
      std::vector<float> values = floats_of(t);
      Tensors::release(t);
      const testkit::AffineQuantized q =
          searched ? testkit::quantize_affine_least_squares(values, rows, cols, bits, group_size,
                                                            common::affine::bf16_stored)
                   : testkit::quantize_affine(values, rows, cols, bits, group_size);
      values = {};
      writer.write_next(testkit::bytes_of(q.packed));
      writer.write_next(testkit::encode_floats(q.scales, testkit::WeightDtype::BF16));
      writer.write_next(testkit::encode_floats(q.biases, testkit::WeightDtype::BF16));
    }
    writer.finish();
    config["quantization"] = {{"group_size", group_size}, {"bits", bits}};
    write_text(dir / "config.json", config.dump(2) + "\n");
    copy_side_files(folder, dir);
    if (searched) write_text(dir / kAffineMarkFile, kSearchedMark);
  });
}

bool quantized_form(const std::string& form) {
  return std::any_of(std::begin(kAffineForms), std::end(kAffineForms), [&](const AffineForm& f) { return form == f.form; });
}

fs::path ensure_form(const std::string& repo, const fs::path& downloaded, const std::string& form, std::ostream& progress) {
  const auto* f = std::find_if(std::begin(kAffineForms), std::end(kAffineForms),
                               [&](const AffineForm& row) { return form == row.form; });
  if (f == std::end(kAffineForms)) throw std::runtime_error("no quantized form is named \"" + form + "\"");
  const fs::path q = form_folder(repo, f->form);
  if (!current_affine(q, f->searched)) {
    progress << (written(q) ? "rewriting (an older writer's) " : "writing ") << q << "\n" << std::flush;
    write_affine(downloaded, q, f->bits, f->group_size, f->searched);
  }
  return q;
}

void write_bf16_form(const fs::path& downloaded, const fs::path& out) {
  build_folder(out, [&](const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(downloaded))
      if (entry.is_regular_file() && !entry.path().string().ends_with(".part") &&
          !entry.path().filename().string().starts_with(".")) {
        // The served folder shares the downloaded bytes: a second copy of the weights is gigabytes
        // of disk for nothing. Only where the two folders sit on different filesystems is it copied.
        std::error_code linked;
        fs::create_hard_link(entry.path(), dir / entry.path().filename(), linked);
        if (linked) fs::copy_file(entry.path(), dir / entry.path().filename());
      }
    copy_side_files(downloaded, dir);
  });
}

fs::path ensure_forms(const std::string& repo, const fs::path& downloaded, std::ostream& progress) {
  const fs::path bf16 = form_folder(repo, "bf16");
  if (!fs::exists(bf16 / "config.json")) {
    progress << "writing " << bf16 << "\n" << std::flush;
    write_bf16_form(downloaded, bf16);
  }
  for (const AffineForm& f : kAffineForms) {
    const fs::path q = form_folder(repo, f.form);
    if (current_affine(q, f.searched)) continue;
    progress << (written(q) ? "rewriting (an older writer's) " : "writing ") << q << "\n"
             << std::flush;
    write_affine(bf16, q, f.bits, f.group_size, f.searched);
  }
  return bf16;
}

}  // namespace real_model

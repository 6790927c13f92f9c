/*
 * Finds a whisper.cpp model on disk or downloads it, and hands back a path whose file passed a
 * structural check. ensure_model_file drives the rest: it vets the name, derives the path, keeps a
 * file that check_model_file accepts, moves a damaged one aside, and otherwise fetches a new file
 * and checks that too. The check walks header, mel filters, vocabulary and tensors by their
 * declared lengths through ModelReader, without loading the weights. The name must be vetted
 * before model_path, which pastes it in unexamined.
 */
#include "quarry/transcribe/model_files.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>

#include "common/log.h"

namespace quarry::transcribe {

namespace {

constexpr const char* kTarget = "quarry::transcribe";

// The names whisper.cpp publishes. A pinned size or digest is checked on top of what the hub
// publishes with the file; a row without one relies on the hub's.
constexpr std::array<ModelRow, 12> kModels = {{
    {"tiny", std::nullopt, std::nullopt},
    {"tiny.en", std::nullopt, std::nullopt},
    {"base", std::nullopt, std::nullopt},
    {"base.en", std::nullopt, std::nullopt},
    {"small", std::nullopt, std::nullopt},
    {"small.en", std::nullopt, std::nullopt},
    {"medium", std::nullopt, std::nullopt},
    {"medium.en", std::nullopt, std::nullopt},
    {"large-v1", std::nullopt, std::nullopt},
    {"large-v2", std::nullopt, std::nullopt},
    {"large-v3", std::nullopt, std::nullopt},
    {"large-v3-turbo", std::nullopt, std::nullopt},
}};

// The name becomes part of a file name and of a URL path, so it stays one plain name.
bool is_plain_model_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 64) return false;
  for (char c : name) {
    // ASCII ranges are spelled out so the locale has no say. A slash, space, '%' or '?' is
    // refused, so the name cannot add a folder or a query to what it is pasted into.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// ggml's element types whisper.cpp files use: bytes per block and elements per block.
struct TensorType {
  uint32_t block_bytes;
  uint32_t block_elements;
};
// Unquantized types are blocks of one element, so one size formula serves them all. An unknown
// number gives nullopt, which check_model_file treats as "cannot measure", not as damage.
std::optional<TensorType> tensor_type(int32_t type) {
  switch (type) {
    case 0: return TensorType{4, 1};    // f32
    case 1: return TensorType{2, 1};    // f16
    case 2: return TensorType{18, 32};  // q4_0
    case 3: return TensorType{20, 32};  // q4_1
    case 6: return TensorType{22, 32};  // q5_0
    case 7: return TensorType{24, 32};  // q5_1
    case 8: return TensorType{34, 32};  // q8_0
    case 10: return TensorType{84, 256};   // q2_k
    case 11: return TensorType{110, 256};  // q3_k
    case 12: return TensorType{144, 256};  // q4_k
    case 13: return TensorType{176, 256};  // q5_k
    case 14: return TensorType{210, 256};  // q6_k
    default: return std::nullopt;
  }
}

// Reads a model file front to back without holding it: the weights are gigabytes.
class ModelReader {
 public:
  explicit ModelReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    // With a size of 0 the first read is refused, so a path whose size cannot be had is reported
    // as not being a model.
    if (ec) size_ = 0;
  }
  bool open() const { return static_cast<bool>(in_); }
  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  bool int32(int32_t& value) { return bytes(&value, sizeof value); }
  bool bytes(void* out, size_t n) {
    // position_ stays at or below size_, so this subtraction cannot wrap; testing position_ + n >
    // size_ could, for a huge n.
    if (size_ - position_ < n) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) return false;
    position_ += n;
    return true;
  }
  bool skip(uint64_t n) {
    // Seeking past the end of a file is not an error to the stream, so this comparison is what
    // notices a file cut short inside a skipped part.
    if (size_ - position_ < n) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) return false;
    position_ += n;
    return true;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

}  // namespace

// Compares the lengths the file declares with the bytes it has; the weights themselves are not
// examined. Messages are phrased to sit inside a caller's sentence, as in "is damaged (it ends
// inside its header)".
Result<void> check_model_file(const std::filesystem::path& path) {
  ModelReader in(path);
  if (!in.open()) return common::fail(Error("it cannot be read"));
  char magic[4];
  // The magic is the 32-bit number that spells "ggml", stored low byte first, hence the reversed
  // letters.
  if (!in.bytes(magic, 4) || std::string_view(magic, 4) != "lmgg")
    return common::fail(Error("it is not a whisper.cpp model (no ggml header)"));
  int32_t hp[11];  // vocab, audio ctx/state/head/layer, text ctx/state/head/layer, mels, ftype
  for (int32_t& v : hp)
    if (!in.int32(v)) return common::fail(Error("it ends inside its header"));
  const int32_t n_audio_layer = hp[4], n_text_layer = hp[8];
  // Stops before hp[10], the file type, because 0 is a valid value there. The bound on the layer
  // counts also keeps the expected tensor count small.
  for (int i = 0; i < 10; ++i)
    if (hp[i] <= 0 || hp[i] > 1'000'000) return common::fail(Error("its header holds values out of range"));
  int32_t n_mel = 0, n_fft = 0;
  // The filters are n_mel times n_fft floats of 4 bytes: 80 by 201 takes 64,320 bytes. The 4096
  // limits are tested before skip, so the product is at most 64 MiB.
  if (!in.int32(n_mel) || !in.int32(n_fft) || n_mel <= 0 || n_fft <= 0 || n_mel > 4096 || n_fft > 4096 ||
      !in.skip(uint64_t{4} * static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft)))
    return common::fail(Error("it ends inside its mel filters"));
  int32_t n_words = 0;
  if (!in.int32(n_words) || n_words < 0 || n_words > 1'000'000) return common::fail(Error("it ends inside its vocabulary"));
  for (int32_t i = 0; i < n_words; ++i) {
    int32_t length = 0;
    // The sign is tested before the cast, which would turn a negative length into an enormous one.
    // An empty word is allowed and skips nothing.
    if (!in.int32(length) || length < 0 || !in.skip(static_cast<uint64_t>(length)))
      return common::fail(Error("it ends inside its vocabulary"));
  }
  if (in.position() == in.size()) return {};  // the weightless test model
  // Each audio layer holds 15 tensors and each text layer 24, with 11 outside the layers. A model
  // with 4 of each needs 11 + 60 + 96 = 167.
  const uint64_t expected = 11 + uint64_t{15} * static_cast<uint64_t>(n_audio_layer) +
                            uint64_t{24} * static_cast<uint64_t>(n_text_layer);
  const std::string of = " of " + std::to_string(expected);
  uint64_t tensors = 0;
  while (in.position() < in.size()) {
    // Tensors are numbered from 1 in messages, while the counter holds those already passed.
    const std::string inside = "it ends inside tensor " + std::to_string(tensors + 1) + of;
    int32_t n_dims = 0, name_length = 0, type = 0;
    if (!in.int32(n_dims) || !in.int32(name_length) || !in.int32(type)) return common::fail(Error(inside));
    if (n_dims < 1 || n_dims > 4 || name_length <= 0 || name_length > 4096)
      return common::fail(Error("tensor " + std::to_string(tensors + 1) + of + " has a damaged header"));
    const auto element = tensor_type(type);
    // A type this check does not know (a newer quantization) cannot be measured; the library
    // judges such a file itself.
    if (!element) return {};
    uint64_t elements = 1;
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t extent = 0;
      if (!in.int32(extent)) return common::fail(Error(inside));
      if (extent <= 0 || extent > 100'000'000)
        return common::fail(Error("tensor " + std::to_string(tensors + 1) + of + " has a damaged header"));
      elements *= static_cast<uint64_t>(extent);
      if (elements > (uint64_t{1} << 40)) return common::fail(Error("tensor " + std::to_string(tensors + 1) + of + " has a damaged header"));
    }
    // Rounds up to whole blocks, since a partial block is stored in full. 100 elements of q4_0
    // take (100 + 31) / 32 = 4 blocks, so 72 bytes.
    const uint64_t data = (elements + element->block_elements - 1) / element->block_elements * element->block_bytes;
    if (!in.skip(static_cast<uint64_t>(name_length)) || !in.skip(data)) return common::fail(Error(inside));
    ++tensors;
  }
  // A file cut exactly between two tensors leaves the loop without an error; the count is what
  // gives it away.
  if (tensors != expected)
    return common::fail(Error("it holds " + std::to_string(tensors) + " tensors where the model needs " +
                              std::to_string(expected)));
  return {};
}

std::string default_model_base_url() {
  return download::hub_environment().endpoint + "/ggerganov/whisper.cpp/resolve/main";
}

// The pointer leads into the constant table, so it stays valid for the whole run. A null result
// does not forbid the name: ensure_model_file still downloads it, with nothing pinned.
const ModelRow* find_model_row(std::string_view name) {
  for (const auto& row : kModels)
    if (row.name == name) return &row;
  return nullptr;
}

// "tiny" becomes whisper/ggml-tiny.bin under models_dir. manual_placement uses the same function,
// so the advice in error messages names the very path that is looked up.
std::filesystem::path model_path(const std::filesystem::path& models_dir, std::string_view name) {
  return models_dir / "whisper" / ("ggml-" + std::string(name) + ".bin");
}

Result<void> check_model_name(std::string_view name) {
  if (!is_plain_model_name(name))
    return common::fail(Error("the whisper model name \"" + std::string(name) +
                              "\" is not a plain name (letters, digits, '.', '-' and '_'; for example large-v3-turbo)"));
  return {};
}

// Starts in lower case because callers append it after "by hand,". base_url should already have
// lost its trailing slashes.
std::string manual_placement(const std::filesystem::path& models_dir, std::string_view name,
                             std::string_view base_url) {
  return "save ggml-" + std::string(name) + ".bin (from " + std::string(base_url) + ") as " +
         model_path(models_dir, name).string();
}

Result<std::filesystem::path> ensure_model_file(const std::filesystem::path& models_dir, std::string_view name,
                                                const FetchOptions& options) {
  TRY_VOID(check_model_name(name));
  std::filesystem::path path = model_path(models_dir, name);
  std::error_code ec;
  // Done before the offline refusal, so the folder named in the advice to save the file by hand
  // exists. An existing folder is not an error.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(Error(path.parent_path().string() + ": " + ec.message()));
  if (std::filesystem::exists(path, ec)) {
    auto whole = check_model_file(path);
    // A whole file is returned before the base URL is looked at, so offline use works once the
    // model is in place.
    if (whole.ok()) return path;
    // A file cut short or put there by mistake would fail every media file; fetch it again. It
    // is set aside rather than deleted, in case it was placed there by hand.
    std::filesystem::path aside = path;
    aside += ".damaged";
    common::log(common::LogLevel::Warn, kTarget,
                "the whisper model file " + path.string() + " is damaged (" + whole.error().display() +
                    "); it is moved to " + aside.filename().string() + " and downloaded again");
    // Must succeed before a download, which writes to the same path. An earlier file with the
    // .damaged name is replaced.
    std::filesystem::rename(path, aside, ec);
    if (ec)
      return common::fail(Error("the whisper model file " + path.string() + " is damaged (" +
                                whole.error().display() + ") and could not be moved aside: " + ec.message()));
  }

  // Trailing slashes go because "/ggml-" is appended later; a base ending in "main//" would
  // otherwise put three slashes in the URL.
  std::string base = options.base_url;
  while (base.ends_with('/')) base.pop_back();
  if (options.offline)
    return common::fail(Error(std::string(download::kOfflineRefusal) + "; to put the model in place by hand, " +
                              manual_placement(models_dir, name, base)));
  auto policy = TRY(common::UrlPolicy::for_base(base));
  download::Expected expected;
  // The caller's expectation replaces the table row entirely; the two are not merged. A name with
  // neither leaves expected empty.
  if (options.expected) {
    expected = *options.expected;
  } else if (const ModelRow* row = find_model_row(name)) {
    expected.size = row->size;
    if (row->sha256) expected.sha256 = std::string(*row->sha256);
  }
  std::ostream& out = options.progress != nullptr ? *options.progress : std::cerr;
  // An explicit redraw setting wins. Without one, lines are redrawn just when progress goes to
  // standard error and that is a terminal, so a caller's stream or a log file gets none.
  download::Progress progress(out, options.redraw.value_or(options.progress == nullptr && ::isatty(STDERR_FILENO) == 1));
  common::log(common::LogLevel::Info, kTarget,
              "downloading whisper model " + std::string(name) + " (one time, this is large)…");
  // A slow download may run for an hour, but a stalled one ends after the hub environment's read
  // timeout, or 60 s when none is set.
  const download::Limits limits{.connect_timeout_seconds = 30,
                                .stall_timeout_seconds = download::hub_environment().read_timeout_seconds.value_or(60),
                                .total_timeout_seconds = 3600};
  std::string url = base + "/ggml-" + std::string(name) + ".bin";
  TRY_VOID(with_context(download::fetch_file(url, path, policy, limits, expected, progress),
                        "could not download the whisper model " + std::string(name) +
                            "; to put it in place by hand, " + manual_placement(models_dir, name, base)));
  // A transfer can succeed and still deliver something else, such as a web page. That file is
  // removed instead of set aside, since nobody placed it by hand.
  if (auto whole = check_model_file(path); !whole.ok()) {
    std::filesystem::remove(path, ec);
    return common::fail(std::move(whole).error().context(
        "the whisper model " + std::string(name) + " downloaded from " + url +
        " is not a whole whisper.cpp model; to put it in place by hand, " + manual_placement(models_dir, name, base)));
  }
  common::log(common::LogLevel::Info, kTarget, "whisper model stored at " + path.string());
  return path;
}

}  // namespace quarry::transcribe

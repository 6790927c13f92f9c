#pragma once
// The speech models quarry transcribes with: whisper.cpp's ggml files, fetched once from the
// model hub into "{models}/whisper/ggml-{name}.bin" and checked before they take that name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarry/core/error.h"
#include "quarry/download/download.h"
#include "quarry/download/hub.h"

namespace quarry::transcribe {

// Where the hub publishes whisper.cpp's ggml files (main revision); files are "{base}/ggml-{name}.bin".
inline constexpr std::string_view kModelBaseUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
// The same folder on the hub the environment names (HF_ENDPOINT, quarry/download/hub.h).
std::string default_model_base_url();

// A model name the configuration offers, with what its file must be where that is known.
struct ModelRow {
  std::string_view name;
  std::optional<uint64_t> size;
  std::optional<std::string_view> sha256;
};

// The row of that exact name, or nullptr for a name outside the table (whose file is still
// fetched, checked against what the hub publishes with it).
const ModelRow* find_model_row(std::string_view name);

// "ggml-{name}.bin" in the folder "whisper" of the models folder.
std::filesystem::path model_path(const std::filesystem::path& models_dir, std::string_view name);

// Fails for a name that is not one plain file name (letters, digits, '.', '-', '_'), such as
// "../../evil": the name becomes part of a path and of a URL.
Result<void> check_model_name(std::string_view name);

// How to put the model's file in place by hand (no network, a mirror): where it goes.
std::string manual_placement(const std::filesystem::path& models_dir, std::string_view name,
                             std::string_view base_url = default_model_base_url());

// Whether the file at `path` is a whole whisper.cpp model: the ggml magic, hyper-parameters in
// range, the mel filters and the vocabulary whole, then every tensor whole with exactly as many
// tensors as the model's layers need and nothing after them. A file that ends right after its
// vocabulary is whisper.cpp's weightless test model, which the library loads too; a download cut
// short almost never ends exactly there. The failure says what is wrong, for example
// "it ends inside tensor 2 of 167".
Result<void> check_model_file(const std::filesystem::path& path);

struct FetchOptions {
  std::string base_url = default_model_base_url();
  bool offline = download::hub_environment().offline;  // HF_HUB_OFFLINE: a missing file is an error
  std::ostream* progress = nullptr;  // nullptr: standard error
  std::optional<bool> redraw;        // default: when standard error is a terminal
  // Overrides the table's row (tests; a file pinned by hand).
  std::optional<download::Expected> expected;
};

// The model's file, downloaded first when it is not there yet, and again when the file there
// fails check_model_file (a download cut short, a file put in place by mistake); the damaged file
// is removed first. A name that is not a plain file name is refused before anything is fetched;
// a failed download says where the file can be put by hand.
Result<std::filesystem::path> ensure_model_file(const std::filesystem::path& models_dir, std::string_view name,
                                                const FetchOptions& options = {});

}  // namespace quarry::transcribe

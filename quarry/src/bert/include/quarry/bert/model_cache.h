#pragma once
// The embedding models kept in quarry's models folder: one folder per model, named after it,
// filled from the model hub the first time the model is used.

#include <filesystem>
#include <string_view>

#include "quarry/bert/download.h"
#include "quarry/core/error.h"
#include "quarry/bert/sentence_encoder.h"

namespace quarry::bert {

inline constexpr std::string_view kLoadFailure = "could not load the embedded model (first run downloads it)";

struct LoadOptions {
  DownloadOptions download;
  EncoderOptions encoder;
};

// "{models}/{model name}".
std::filesystem::path model_folder(const std::filesystem::path& models_dir, const ModelSpec& model);

// Opens the named model from its folder under models_dir, downloading the missing files first.
// A name outside the catalogue fails with "unsupported embedded model ..."; any download or
// load failure comes back under kLoadFailure with its causes below.
Result<SentenceEncoder> load_embedded_model(const std::filesystem::path& models_dir, std::string_view model_name,
                                            const LoadOptions& options = {});

}  // namespace quarry::bert

/*
 * Maps a supported model name to its folder, downloads the model if that folder is incomplete,
 * then opens the encoder from it.
 */
#include "quarry/bert/model_cache.h"

namespace quarry::bert {

std::filesystem::path model_folder(const std::filesystem::path& models_dir, const ModelSpec& model) {
  return models_dir / std::string(model.name);
}

Result<SentenceEncoder> load_embedded_model(const std::filesystem::path& models_dir, std::string_view model_name,
                                            const LoadOptions& options) {
  // Looked up first, so an unknown name fails before any path is built or download started.
  const ModelSpec* model = find_model(model_name);
  if (model == nullptr)
    return common::fail(Error("unsupported embedded model \"" + std::string(model_name) + "\" (supported: " +
                              supported_model_names() + ")"));
  std::filesystem::path folder = model_folder(models_dir, *model);
  if (!model_folder_complete(folder))
    TRY_VOID(with_context(download_model(folder, *model, options.download), std::string(kLoadFailure)));
  // Download and open failures share the same leading context.
  return with_context(SentenceEncoder::open(folder, model_name, options.encoder), std::string(kLoadFailure));
}

}  // namespace quarry::bert

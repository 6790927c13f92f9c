/*
 * Chooses and builds the embeddings provider named in the configuration. make_embedder checks the
 * settings first, so a remote endpoint without permission or an unknown model name fails before a
 * provider exists. For the embedded provider it creates the cache folder and loads the model; if
 * loading fails, load_fallback decides from the error whether another model may take its place.
 */
#include <iostream>
#include <system_error>

#include "quarry/download/download.h"

#include "quarry/embed/embedded_provider.h"
#include "quarry/embed/embedder.h"

namespace quarry {
namespace {

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// When the hub refuses the configured model (403, 404: it does not serve it here), the model's
// fallback is used and written into config.toml, so that every later run embeds with the same
// model and the index keeps one vector space. A model the user set in the file is theirs: it is
// not replaced, and the error says what to do.
Result<std::unique_ptr<Embedder>> load_fallback(const Config& config, const std::filesystem::path& model_cache,
                                                Error failure) {
  // Dereferenced without a check: make_embedder has already confirmed that the model name is
  // known.
  const bert::ModelSpec& spec = *bert::find_model(config.embeddings.model);
  const auto status = download::refused_status(failure);
  // Other failures, such as a broken connection or status 500, are returned unchanged, as is a
  // refusal for a model without a fallback.
  if (!status || (*status != 403 && *status != 404) || spec.fallback.empty()) return common::fail(std::move(failure));
  const std::string refusal = "the model hub does not serve " + std::string(spec.repo_id) + " here (HTTP " +
                              std::to_string(*status) + ")";
  const std::string fallback(spec.fallback);
  std::string recorded = " (not recorded: this configuration has no file)";
  if (!config.origin.file.empty()) {
    auto written = config::record_embedding_model(config.origin.file, fallback);
    // The call returns the model name that the file ends up with. A name other than the fallback
    // means the file's own choice stands, so loading stops with an error.
    if (written.ok() && *written != fallback) {
      return common::fail(std::move(failure).context(refusal + "; " + config.origin.file.string() +
                                                      " sets [embeddings] model = \"" + *written +
                                                      "\": set it to \"" + fallback + "\" to use that model"));
    }
    // Failing to record the choice does not stop this run; the reason goes into the message
    // instead.
    recorded = written.ok() ? ", recorded in " + config.origin.file.string()
                            : " (" + written.error().display() + ")";
  }
  std::cerr << "quarry: " << refusal << "; using " << fallback << " instead" << recorded << "\n";
  // The configuration is const, so the fallback goes into a copy. Its load result is returned
  // directly, so a second refusal does not lead to another fallback.
  EmbeddingsConfig instead = config.embeddings;
  instead.model = fallback;
  return std::unique_ptr<Embedder>(TRY(load_embedded_provider(instead, model_cache)));
}

}  // namespace

Result<std::unique_ptr<Embedder>> make_embedder(const Config& config, const std::filesystem::path& model_cache) {
  const auto& e = config.embeddings;
  if (e.provider == "openai-compatible") {
    if (!e.base_url) return common::fail(Error("embeddings.base_url is required for the openai-compatible provider"));
    // Checked before the provider is built, so no document text can reach a remote endpoint
    // without the setting.
    if (!is_loopback_url(*e.base_url) && !config.privacy.allow_remote_endpoints) {
      return common::fail(Error("embeddings.base_url " + *e.base_url +
                                " is not a loopback address; sending document content there requires "
                                "privacy.allow_remote_endpoints = true"));
    }
    return std::unique_ptr<Embedder>(
        std::make_unique<OpenAiCompatProvider>(trim_trailing_slashes(*e.base_url), e.model, e.api_key));
  }
  if (e.provider == "debug-hash") return std::unique_ptr<Embedder>(std::make_unique<DebugHashProvider>());
  if (e.provider == "embedded") {
    if (bert::find_model(e.model) == nullptr) {
      return common::fail(Error("unsupported embedded model \"" + e.model +
                                "\" (supported: " + bert::supported_model_names() + ")"));
    }
    // The error_code overload reports a failure as a value, not an exception. A folder that
    // already exists is not an error.
    std::error_code ec;
    std::filesystem::create_directories(model_cache, ec);
    if (ec) return common::fail(Error(ec.message()).context("could not create model cache " + model_cache.string()));
    auto loaded = load_embedded_provider(e, model_cache);
    if (loaded.ok()) return std::unique_ptr<Embedder>(std::move(loaded).value());
    return load_fallback(config, model_cache, std::move(loaded).error());
  }
  return common::fail(Error("unknown embeddings.provider \"" + e.provider +
                            "\" (expected \"embedded\", \"openai-compatible\", or \"debug-hash\")"));
}

}  // namespace quarry

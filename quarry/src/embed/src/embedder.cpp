#include <system_error>

#include "quarry/embed/embedded_provider.h"
#include "quarry/embed/embedder.h"

namespace quarry {
namespace {

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Result<std::unique_ptr<Embedder>> make_embedder(const Config& config, const std::filesystem::path& model_cache) {
  const auto& e = config.embeddings;
  if (e.provider == "openai-compatible") {
    if (!e.base_url) return common::fail(Error("embeddings.base_url is required for the openai-compatible provider"));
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
    std::error_code ec;
    std::filesystem::create_directories(model_cache, ec);
    if (ec) return common::fail(Error(ec.message()).context("could not create model cache " + model_cache.string()));
    return std::unique_ptr<Embedder>(TRY(load_embedded_provider(e, model_cache)));
  }
  return common::fail(Error("unknown embeddings.provider \"" + e.provider +
                            "\" (expected \"embedded\", \"openai-compatible\", or \"debug-hash\")"));
}

}  // namespace quarry

#pragma once
// Turning chunk texts and queries into vectors. One interface, three providers chosen by the
// [embeddings] section: a local model ("embedded"), an OpenAI-compatible endpoint
// ("openai-compatible") and a deterministic word hash for debugging ("debug-hash").

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/config/config.h"
#include "quarry/core/error.h"

namespace quarry {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // Names the provider and model; the index stores it with the vectors, and a change of id
  // clears them.
  virtual std::string id() const = 0;
  // One vector per text, in input order.
  virtual Result<std::vector<Vector>> embed_docs(const std::vector<std::string>& texts) = 0;
  virtual Result<Vector> embed_query(std::string_view text) = 0;
};

// Builds the configured provider. `model_cache` is the "models" folder in the index folder.
// When the hub does not serve the configured embedded model (403 or 404), its fallback is used
// and recorded in the config file, unless the file names the model itself.
Result<std::unique_ptr<Embedder>> make_embedder(const Config& config, const std::filesystem::path& model_cache);

// True only for URLs whose host is 127.0.0.0/8, "localhost" or "[::1]". Endpoints that receive
// document text must pass it unless privacy.allow_remote_endpoints is true.
bool is_loopback_url(std::string_view url);

// 64 floats: each lower-cased word adds 1 at a position picked by its SHA-256, then the vector
// is scaled to unit length (zeros for a text without words).
Vector debug_hash_vector(std::string_view text);

class DebugHashProvider final : public Embedder {
 public:
  std::string id() const override { return "debug-hash"; }
  Result<std::vector<Vector>> embed_docs(const std::vector<std::string>& texts) override;
  Result<Vector> embed_query(std::string_view text) override;
};

// How long an embeddings request may take to connect, and in all.
struct EndpointTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{300'000};
};

class OpenAiCompatProvider final : public Embedder {
 public:
  // base_url has its trailing "/" characters removed. A loopback endpoint is always reached
  // directly, whatever proxy the environment names.
  OpenAiCompatProvider(std::string base_url, std::string model, std::optional<std::string> api_key,
                       EndpointTimeouts timeouts = {});

  std::string id() const override { return "openai-compatible/" + model_; }
  Result<std::vector<Vector>> embed_docs(const std::vector<std::string>& texts) override;
  Result<Vector> embed_query(std::string_view text) override;

  // One POST to {base_url}/embeddings; vectors in input order.
  Result<std::vector<Vector>> request(const std::vector<std::string>& texts);

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string model_;
  std::optional<std::string> api_key_;
  EndpointTimeouts timeouts_;
};

}  // namespace quarry

#pragma once
// The sentence-embedding models quarry can run on its own: where the hub publishes each one,
// how its token outputs become one sentence vector, and what a search query is prefixed with.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarry::bert {

enum class Pooling {
  Cls,   // the first token's output
  Mean,  // the mean over the text's tokens, special tokens included
};

struct ModelSpec {
  std::string_view name;          // the configured model name
  std::string_view repo_id;       // the hub repository that publishes the weights
  Pooling pooling = Pooling::Cls;
  std::string_view query_prefix;  // put before a search query; empty when queries go as written
  size_t dimension = 0;           // floats per sentence vector
  // The model used instead when the hub does not serve this one (empty: none).
  std::string_view fallback;
};

// The files of a model folder, in the order they are downloaded.
inline constexpr std::array<std::string_view, 3> kModelFiles = {"config.json", "tokenizer.json", "model.safetensors"};

// The hub file path that is published with a digest and verified by it after download.
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// The models in the order they are listed to users.
const std::array<ModelSpec, 2>& model_catalogue();

// The model of that exact name, or nullptr.
const ModelSpec* find_model(std::string_view name);

// "bge-small-en-v1.5, all-MiniLM-L6-v2": the names for messages.
std::string supported_model_names();

}  // namespace quarry::bert

#pragma once
// The body of POST /v1/embeddings: the OpenAI embeddings request, extended with image inputs,
// a task, query or passage prompting and multi-vector output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_strict.h"

namespace tessel::server::embeddings {

// One image: a reference as image_io::load_image takes it. Inside a list of images it may also
// be written as a one-element array holding the reference.
struct ImageItem {
  std::string image;
};

// Exactly one of four shapes, tried in this order: a text, a list of texts, an image, a list of
// images. A request therefore carries only texts or only images.
struct EmbeddingInput {
  std::variant<std::string, std::vector<std::string>, ImageItem, std::vector<ImageItem>> value;

  // The texts, or the image references; a single item becomes a one-element list.
  struct Normalized {
    std::vector<std::string> texts;
    std::vector<std::string> images;
    bool is_images = false;
    bool empty() const { return texts.empty() && images.empty(); }
  };
  Normalized normalize() const;
};

struct EmbeddingsRequest {
  std::string model;
  EmbeddingInput input;
  std::optional<std::string> encoding_format;  // "float" (default) or "base64"
  std::optional<uint64_t> dimensions;          // Matryoshka truncation size
  std::optional<std::string> prompt_name;      // "query" (default) or "passage"
  bool return_multivector = false;
  std::optional<std::string> task;  // "retrieval" (default), "text-matching", "code"
};

common::json::JsonResult<EmbeddingsRequest> read_embeddings_request(std::string_view body);

}  // namespace tessel::server::embeddings

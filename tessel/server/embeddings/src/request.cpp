/*
 * Describes to the JSON reader how the embeddings request body maps onto its structs, and flattens
 * the four input shapes into lists. The specializations come before read_embeddings_request
 * because C++ requires them to be declared before the call that instantiates them.
 */
#include "tessel/server/embeddings/request.h"

#include "common/json_record.h"

namespace common::json {

using tessel::server::embeddings::EmbeddingInput;
using tessel::server::embeddings::EmbeddingsRequest;
using tessel::server::embeddings::ImageItem;

template <>
const Record<ImageItem>& json_record<ImageItem>() {
  // Built on the first call and kept for the life of the program, so returning a reference is
  // valid.
  static const auto record = Record<ImageItem>("ImageItem").positional().required("image", &ImageItem::image);
  return record;
}

template <>
struct JsonRead<EmbeddingInput> {
  // The order of the variant's alternatives decides between shapes that overlap. An array holding
  // one string could also be an image in array form, but the list of texts is tried first and
  // wins; reordering the variant would change that.
  static JsonResult<void> read(JsonCursor& in, EmbeddingInput& out) {
    return read_untagged(in, "EmbeddingInput", out.value);
  }
};

template <>
const Record<EmbeddingsRequest>& json_record<EmbeddingsRequest>() {
  // Optional fields stay empty when absent, and check_choices supplies their defaults later.
  static const auto record = Record<EmbeddingsRequest>("EmbeddingsRequest")
                                 .positional()
                                 .required("model", &EmbeddingsRequest::model)
                                 .required("input", &EmbeddingsRequest::input)
                                 .optional("encoding_format", &EmbeddingsRequest::encoding_format)
                                 .optional("dimensions", &EmbeddingsRequest::dimensions)
                                 .optional("prompt_name", &EmbeddingsRequest::prompt_name)
                                 .defaulted("return_multivector", &EmbeddingsRequest::return_multivector)
                                 .optional("task", &EmbeddingsRequest::task);
  return record;
}

}  // namespace common::json

namespace tessel::server::embeddings {

// Has one overload per alternative, so adding a shape to the variant without one here fails to
// compile.
EmbeddingInput::Normalized EmbeddingInput::normalize() const {
  Normalized out;
  struct Visit {
    Normalized& out;
    void operator()(const std::string& text) const { out.texts = {text}; }
    void operator()(const std::vector<std::string>& texts) const { out.texts = texts; }
    void operator()(const ImageItem& item) const {
      out.is_images = true;
      out.images = {item.image};
    }
    void operator()(const std::vector<ImageItem>& items) const {
      // Set even for an empty list; the flag tells the kind and empty() tells whether there is
      // anything to embed.
      out.is_images = true;
      for (const ImageItem& item : items) out.images.push_back(item.image);
    }
  };
  std::visit(Visit{out}, value);
  return out;
}

common::json::JsonResult<EmbeddingsRequest> read_embeddings_request(std::string_view body) {
  return common::json::read_json<EmbeddingsRequest>(body);
}

}  // namespace tessel::server::embeddings

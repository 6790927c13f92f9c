/*
 * Keeps the models in one constant table that is searched in order by exact name; pointers from
 * find_model point into it and stay valid for the whole run.
 */
#include "quarry/bert/catalogue.h"

namespace quarry::bert {

namespace {

constexpr std::string_view kBgeQueryPrefix = "Represent this sentence for searching relevant passages: ";

// The initializers are positional, so a change to ModelSpec's field order must be repeated here.
constexpr std::array<ModelSpec, 2> kCatalogue = {{
    {"bge-small-en-v1.5", "BAAI/bge-small-en-v1.5", Pooling::Cls, kBgeQueryPrefix, 384, "all-MiniLM-L6-v2"},
    {"all-MiniLM-L6-v2", "sentence-transformers/all-MiniLM-L6-v2", Pooling::Mean, "", 384, ""},
}};

}  // namespace

const std::array<ModelSpec, 2>& model_catalogue() { return kCatalogue; }

const ModelSpec* find_model(std::string_view name) {
  for (const auto& spec : kCatalogue)
    if (spec.name == name) return &spec;
  return nullptr;
}

std::string supported_model_names() {
  std::string out;
  for (const auto& spec : kCatalogue) {
    if (!out.empty()) out += ", ";
    out += spec.name;
  }
  return out;
}

}  // namespace quarry::bert

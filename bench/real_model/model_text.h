#pragma once
// What the real-model measuring tools start from: a dense-decoder folder loaded and the first
// tokens of a text file. A step that fails prints "TOOL: STEP: reason" and exits with status 1.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/models/arch/loader.h"
#include "tessel/tokenizer/tokenizer.h"

namespace real_model {

struct Tool {
  const char* name;

  [[noreturn]] void die(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", name, why.c_str());
    std::exit(1);
  }

  // The value of a result, or the tool's exit naming the step.
  template <class R>
  auto must(R result, const char* step) const {
    if (!result.ok()) die(std::string(step) + ": " + text_of(result.error()));
    return std::move(result).value();
  }

  template <class E>
  static std::string text_of(const E& error) {
    if constexpr (requires { error.display(); }) return error.display();
    else if constexpr (requires { std::string(error.message); }) return error.message;
    else return "failed";
  }
};

struct ModelText {
  tessel::models::arch::Architecture model;
  const tessel::models::dense::DenseText* text_model;  // the model, run by the dense decoder
  std::vector<uint32_t> ids;                           // the text's first tokens
};

// The folder's model and at most max_tokens tokens of the text file, by the folder's tokenizer.
inline ModelText load_model_text(const Tool& tool, const std::string& folder, const char* text_file,
                                 size_t max_tokens) {
  std::ifstream in(text_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) tool.die(std::string("cannot read ") + text_file);
  auto tokenizer = tool.must(tessel::tokenizer::Tokenizer::from_file(folder + "/tokenizer.json"), "tokenizer");
  std::vector<uint32_t> ids = tool.must(tokenizer->encode_plain(text.str()), "encode");
  if (ids.size() > max_tokens) ids.resize(max_tokens);
  auto model = tool.must(tessel::models::arch::load_model(folder, false), "load");
  const auto* text_model = model.model_if<tessel::models::dense::DenseText>();
  if (text_model == nullptr) tool.die("the folder is not one the dense decoder runs");
  return ModelText{std::move(model), text_model, std::move(ids)};
}

}  // namespace real_model

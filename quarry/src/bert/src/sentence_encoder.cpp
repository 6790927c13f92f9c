/*
 * Opens a model folder as a ready encoder and turns texts into vectors in batches. open loads the
 * config, tokenizer and weights in turn and checks that they fit together, reading the weights
 * last so that a mismatch shows up earlier. encode tokenizes each text and collects the ids into
 * passes for BertEncoder.
 */
#include "quarry/bert/sentence_encoder.h"

#include <algorithm>

namespace quarry::bert {

Result<SentenceEncoder> SentenceEncoder::open(const std::filesystem::path& folder, std::string_view model_name,
                                              const EncoderOptions& options) {
  const ModelSpec* spec = find_model(model_name);
  if (spec == nullptr)
    return common::fail(Error("unsupported embedded model \"" + std::string(model_name) + "\" (supported: " +
                              supported_model_names() + ")"));
  BertConfig config = TRY(BertConfig::read(folder / "config.json"));
  if (config.hidden_size != spec->dimension)
    return common::fail(Error("model config " + (folder / "config.json").string() + " has hidden_size " +
                              std::to_string(config.hidden_size) + ", but " + std::string(spec->name) + " has " +
                              std::to_string(spec->dimension)));
  WordPieceTokenizer tokenizer = TRY(WordPieceTokenizer::read(folder / "tokenizer.json"));
  // Token ids index the word embedding table, so the largest must be below its row count.
  if (static_cast<size_t>(tokenizer.max_id()) >= config.vocab_size)
    return common::fail(Error("tokenizer " + (folder / "tokenizer.json").string() + " has token id " +
                              std::to_string(tokenizer.max_id()) + " beyond the model's vocab_size " +
                              std::to_string(config.vocab_size)));
  BertWeights weights = TRY(BertWeights::load(folder / "model.safetensors", config));

  SentenceEncoder encoder;
  encoder.spec_ = spec;
  encoder.tokenizer_ = std::make_unique<WordPieceTokenizer>(std::move(tokenizer));
  encoder.encoder_ = std::make_unique<BertEncoder>(std::move(weights), options.threads);
  // Capped by the model's position table, and at least 2 for [CLS] and [SEP].
  encoder.max_tokens_ = std::max<size_t>(2, std::min(options.max_tokens, config.max_positions));
  // A pass can thus hold any single text, even one of full length.
  encoder.tokens_per_pass_ = std::max<size_t>(options.tokens_per_pass, encoder.max_tokens_);
  return encoder;
}

std::vector<std::vector<float>> SentenceEncoder::encode(const std::vector<std::string>& texts, bool is_query) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  std::vector<std::vector<int32_t>> pass;
  size_t pass_tokens = 0;
  auto flush = [&] {
    // Results match the input order as long as embed returns one vector per entry, in pass order.
    for (auto& vector : encoder_->embed(pass, spec_->pooling)) out.push_back(std::move(vector));
    pass.clear();
    pass_tokens = 0;
  };
  for (const std::string& text : texts) {
    // The query prefix counts towards max_tokens_, so it leaves less room for the text.
    std::vector<int32_t> ids = is_query && !spec_->query_prefix.empty()
                                   ? tokenizer_->encode(std::string(spec_->query_prefix) + text, max_tokens_)
                                   : tokenizer_->encode(text, max_tokens_);
    // With a budget of 512, texts of 300, 200 and 100 ids run as a pass of 500 and then one of
    // 100.
    if (!pass.empty() && pass_tokens + ids.size() > tokens_per_pass_) flush();
    pass_tokens += ids.size();
    pass.push_back(std::move(ids));
  }
  if (!pass.empty()) flush();
  return out;
}

}  // namespace quarry::bert

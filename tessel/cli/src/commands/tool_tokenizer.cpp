/*
 * Encodes text with a model's tokenizer.json and adds the special tokens that its post-processor
 * section asks for. ToolTokenizer::load builds the tokenizer and keeps that one section of the
 * document. encode_with_specials then encodes and passes the ids to with_post_processor, where
 * surround rewrites them according to the processor's type. Entries that are missing or of an
 * unexpected shape are mostly skipped, leaving the ids as they were.
 */
#include "tessel/cli/commands/tool_tokenizer.h"

#include <utility>

#include "common/read_file.h"

namespace tessel::commands {
namespace {

// The ids a post-processor item names: a special token's ids from the processor's table.
void append_special(const nlohmann::json& processor, const std::string& name, std::vector<uint32_t>& out) {
  // Each level is checked before it is used, so an unknown token name or a malformed table adds
  // nothing.
  auto table = processor.find("special_tokens");
  if (table == processor.end() || !table->is_object()) return;
  auto entry = table->find(name);
  if (entry == table->end() || !entry->is_object()) return;
  auto ids = entry->find("ids");
  if (ids == entry->end() || !ids->is_array()) return;
  for (const auto& id : *ids)
    if (id.is_number_unsigned()) out.push_back(id.get<uint32_t>());
}

// A [token, id] pair of the BERT and RoBERTa processors.
void append_pair(const nlohmann::json& processor, const char* key, std::vector<uint32_t>& out) {
  auto pair = processor.find(key);
  if (pair != processor.end() && pair->is_array() && pair->size() == 2 && (*pair)[1].is_number_unsigned())
    out.push_back((*pair)[1].get<uint32_t>());
}

// Rewrites ids in place. The new list is built apart in out and replaces ids only at the end, so
// an early return leaves the input untouched.
void surround(const nlohmann::json& processor, std::vector<uint32_t>& ids) {
  // A "post_processor" of null is turned away here; value() below throws on anything but an
  // object.
  if (!processor.is_object()) return;
  const std::string type = processor.value("type", "");
  if (type == "Sequence") {
    auto inner = processor.find("processors");
    // Each inner processor works on the result of the one before, so their order matters.
    if (inner != processor.end() && inner->is_array())
      for (const auto& p : *inner) surround(p, ids);
    return;
  }
  std::vector<uint32_t> out;
  if (type == "TemplateProcessing") {
    // Only the single-text template is read. With a template of start token, sequence, end token,
    // ids {7, 8} and token ids 1 and 2, the result is {1, 7, 8, 2}.
    auto single = processor.find("single");
    if (single == processor.end() || !single->is_array()) return;
    for (const auto& item : *single) {
      if (!item.is_object()) continue;
      if (item.contains("Sequence")) {
        out.insert(out.end(), ids.begin(), ids.end());
      } else if (auto special = item.find("SpecialToken"); special != item.end() && special->is_object()) {
        append_special(processor, special->value("id", ""), out);
      }
    }
  } else if (type == "BertProcessing" || type == "RobertaProcessing") {
    // cls goes before the text and sep after it; if either pair is malformed, that side simply
    // gets no token.
    append_pair(processor, "cls", out);
    out.insert(out.end(), ids.begin(), ids.end());
    append_pair(processor, "sep", out);
  } else {
    return;  // ByteLevel and the others add no tokens
  }
  ids = std::move(out);
}

}  // namespace

std::vector<uint32_t> with_post_processor(const nlohmann::json& tokenizer_doc, std::vector<uint32_t> ids) {
  if (!tokenizer_doc.is_object()) return ids;
  auto processor = tokenizer_doc.find("post_processor");
  if (processor != tokenizer_doc.end()) surround(*processor, ids);
  return ids;
}

common::Result<ToolTokenizer, std::string> ToolTokenizer::load(const std::filesystem::path& model_dir) {
  const std::filesystem::path file = model_dir / "tokenizer.json";
  auto text = common::read_whole_file(file);
  if (!text.ok()) return common::fail("cannot read " + file.string() + ": " + text.error().message());
  // With exceptions turned off, bad input comes back as a discarded value, which the next line
  // must test before doc is used.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return common::fail(std::string("tokenizer.json is not valid JSON"));
  auto tokenizer = tokenizer::Tokenizer::from_json(doc);
  if (!tokenizer.ok()) return common::fail(tokenizer.error().message);
  ToolTokenizer out;
  out.tokenizer_ = std::move(tokenizer).value();
  if (doc.is_object()) {
    // The section is moved out of doc, so this has to follow from_json, which needs the document
    // whole. It is wrapped under its old key again because with_post_processor looks it up by that
    // key.
    if (auto processor = doc.find("post_processor"); processor != doc.end())
      out.post_processor_ = nlohmann::json{{"post_processor", std::move(*processor)}};
  }
  return out;
}

// Needs an object filled by load, as tokenizer_ is dereferenced without a check.
common::Result<std::vector<uint32_t>, std::string> ToolTokenizer::encode_with_specials(std::string_view text) const {
  auto ids = tokenizer_->encode(text);
  if (!ids.ok()) return common::fail(ids.error().message);
  return with_post_processor(post_processor_, std::move(ids).value());
}

}  // namespace tessel::commands

/*
 * Generates a small but complete byte-level BPE tokenizer as tokenizer.json and
 * tokenizer_config.json. Ids 0 to 255 are the single bytes, the merged tokens follow from 256, and
 * the special tokens sit at the very top of vocab_size, with a gap of unassigned ids between when
 * there is room. The special tokens go into both files, as a list in one and as a map keyed by id
 * in the other, so the two must agree.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/model_folder.h"
#include "testkit/safetensors_writer.h"

namespace testkit {
namespace {

using Json = nlohmann::ordered_json;

// Handles code points up to U+FFFF, in one to three bytes. U+0120 becomes C4 A0: 0xC0 | 4, then
// 0x80 | 0x20.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The byte-level alphabet: printable bytes stand for themselves, the others are moved to
// code points from 256 up, so every byte has a visible one-character token.
std::vector<std::string> byte_alphabet() {
  std::vector<std::string> out(256);
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    // The gaps are controls, space, 0x7F to 0xA0 and the soft hyphen 0xAD. Space is the 33rd byte
    // moved, so it gets 256 + 32 = U+0120, the C4 A0 that the merges below use.
    bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    append_utf8(out[b], printable ? b : next++);
  }
  return out;
}

Json added_token(uint32_t id, const char* content) {
  return {{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
          {"rstrip", false},   {"normalized", false}, {"special", true}};
}

}  // namespace

void write_tokenizer_files(const std::filesystem::path& dir, uint32_t vocab_size,
                           const std::vector<std::string>& extra_specials) {
  // List order is merge priority and also id order. The last merge joins the results of the first
  // two, so " the" becomes one token only if those come earlier.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"\xC4\xA0", "t"}, {"h", "e"}, {"i", "n"}, {"e", "r"}, {"a", "n"}, {"\xC4\xA0t", "he"}};
  const uint32_t specials = 3;
  const auto extras = static_cast<uint32_t>(extra_specials.size());
  // Keeps the special ids from running into the merged ones; with six merges and no extras the
  // minimum is 265.
  if (vocab_size < 256 + merges.size() + specials + extras) {
    throw std::invalid_argument("write_tokenizer_files: vocab_size below " +
                                std::to_string(256 + merges.size() + specials + extras));
  }
  const auto alphabet = byte_alphabet();
  Json vocab = Json::object();
  // A byte's id is its own value, though its text may be a moved code point.
  for (uint32_t b = 0; b < 256; ++b) vocab[alphabet[b]] = b;
  Json merge_list = Json::array();
  uint32_t id = 256;
  for (const auto& [left, right] : merges) {
    vocab[left + right] = id++;
    merge_list.push_back(left + " " + right);
  }
  const char* names[specials] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
  Json added = Json::array();
  Json decoder = Json::object();
  for (uint32_t i = 0; i < extras; ++i) {
    // Extras sit directly below the three fixed tokens: with vocab_size 300 and two extras they
    // get 295 and 296, and the fixed ones 297 to 299.
    const uint32_t extra_id = vocab_size - specials - extras + i;
    added.push_back(added_token(extra_id, extra_specials[i].c_str()));
    decoder[std::to_string(extra_id)] = added.back();
    // The map key already carries the id, so the entry drops it.
    decoder[std::to_string(extra_id)].erase("id");
  }
  for (uint32_t i = 0; i < specials; ++i) {
    uint32_t special_id = vocab_size - specials + i;
    added.push_back(added_token(special_id, names[i]));
    decoder[std::to_string(special_id)] = added.back();
    decoder[std::to_string(special_id)].erase("id");
  }
  // One setting serves as pre-tokenizer, post-processor and decoder, which keeps the byte mapping
  // the same both ways.
  Json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
  Json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", byte_level},
      {"post_processor", byte_level},
      {"decoder", byte_level},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merge_list}}},
  };
  write_bytes(dir / "tokenizer.json", tokenizer.dump(2));

  // The end token is the highest id, vocab_size - 1. In the template the doubled backslash leaves
  // \n for Jinja to turn into a newline.
  Json config = {
      {"add_bos_token", false},
      {"add_prefix_space", false},
      {"added_tokens_decoder", decoder},
      {"bos_token", nullptr},
      {"eos_token", "<|im_end|>"},
      {"pad_token", "<|endoftext|>"},
      {"model_max_length", 32768},
      {"tokenizer_class", "Qwen2Tokenizer"},
      {"chat_template",
       "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' "
       "+ '\\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"},
  };
  write_bytes(dir / "tokenizer_config.json", config.dump(2));
}

}  // namespace testkit

/*
 * Writes a tiny model folder and codec folder for tests, with a talker built to stop by itself.
 * write_tiny_speech is the entry point: one shape drives both the weights and config.json, and the
 * id constants of the header tie the tokenizer, the config and the edited weights together. The
 * stopping works through one channel, which the padding marker's embedding sets high and the
 * end-of-speech row of the codec head reads.
 */
#include "tessel/audio/tts_test_support/tiny_speech.h"

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "testkit/affine_quant.h"

namespace tessel::audio::tts_test_support {
namespace {

constexpr float kMarkerValue = 50.0f;  // the padding marker's value on channel 0
constexpr size_t kMarkerChannel = 0;

// Covers one- and two-byte sequences, so code points up to 0x7FF; byte_symbol needs no more than
// 323.
std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

// The byte-level alphabet: printable bytes stand for themselves, the others for 256 + n.
std::string byte_symbol(uint32_t b) {
  static const std::vector<uint32_t> symbols = [] {
    std::vector<uint32_t> s(256);
    uint32_t n = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      const bool printable = (i >= '!' && i <= '~') || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE);
      // The counter advances only for bytes without a symbol of their own. Bytes 0 to 32 are the
      // first of these, so the space, byte 32, becomes 256 + 32 = 288, written as C4 A0.
      s[i] = printable ? i : 256 + n++;
    }
    return s;
  }();
  return utf8(symbols[b]);
}

// Eight-bit values are packed four to a U32 word, with one scale and one bias for each group of
// 64. A row of 64 inputs thus has 16 words and one group, and the input width must be a multiple
// of 64.
void put_quantized(TensorMap& t, const std::string& prefix, const std::vector<float>& w, uint64_t out, uint64_t in) {
  const testkit::AffineQuantized q = testkit::quantize_affine(w, size_t(out), size_t(in), 8, 64);
  const std::string weight = prefix + ".weight", scales = prefix + ".scales", biases = prefix + ".biases";
  t[weight] = testkit::SafetensorsEntry{weight, "U32", {out, in / 4}, testkit::bytes_of(q.packed)};
  t[scales] = testkit::SafetensorsEntry{scales, "F32", {out, in / 64}, testkit::bytes_of(q.scales)};
  t[biases] = testkit::SafetensorsEntry{biases, "F32", {out, in / 64}, testkit::bytes_of(q.biases)};
}

// Expects an F32 entry; the bytes are copied because a byte buffer cannot simply be read as
// floats.
std::vector<float> floats(const testkit::SafetensorsEntry& entry) {
  std::vector<float> v(entry.bytes.size() / 4);
  std::memcpy(v.data(), entry.bytes.data(), entry.bytes.size());
  return v;
}

}  // namespace

void write_tts_tokenizer(const std::filesystem::path& dir, bool markers) {
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (uint32_t b = 0; b < 256; ++b) vocab[byte_symbol(b)] = b;
  nlohmann::json merges = nlohmann::json::array();
  std::string word = "a";
  // Each step joins the word so far with one letter: "a" + "s", then "as" + "s", up to
  // "assistant". Eight merges take ids 256 to 263, which is why the added tokens start at 264.
  for (char c : std::string("ssistant")) {
    merges.push_back(nlohmann::json::array({word, std::string(1, c)}));
    word += c;
    // The right side of an assignment is evaluated first, so size() does not yet count the new
    // entry and "as" gets 256.
    vocab[word] = vocab.size();
  }
  nlohmann::json added = nlohmann::json::array();
  auto add = [&](uint32_t id, const char* content) {
    added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                     {"normalized", false}, {"special", true}});
  };
  // Without the markers ids 264 and 265 stay unused; the three tokens below keep their ids because
  // each is given explicitly.
  if (markers) {
    add(kImStartId, "<|im_start|>");
    add(kImEndId, "<|im_end|>");
  }
  add(kTtsPadId, "<tts_pad>");
  add(kTtsBosId, "<tts_text_bos>");
  add(kTtsEosId, "<tts_text_eod>");
  const nlohmann::json byte_level = {
      {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
  const nlohmann::json doc = {{"normalizer", nullptr},
                              {"pre_tokenizer", byte_level},
                              {"post_processor", nullptr},
                              {"decoder", byte_level},
                              {"added_tokens", added},
                              {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "tokenizer.json") << doc.dump();
}

std::string speech_config_json(const TinyTalkerShape& shape) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(talker_config_json(shape));
  doc["tts_bos_token_id"] = kTtsBosId;
  doc["tts_eos_token_id"] = kTtsEosId;
  doc["tts_pad_token_id"] = kTtsPadId;
  // A reference into doc, so the edits below land in the text that is dumped.
  nlohmann::ordered_json& talker = doc["talker_config"];
  talker["codec_pad_id"] = kCodecPadId;
  talker["codec_bos_id"] = kCodecBosId;
  talker["codec_nothink_id"] = kCodecNothinkId;
  talker["codec_think_bos_id"] = kCodecThinkBosId;
  talker["codec_think_eos_id"] = kCodecThinkEosId;
  talker["spk_id"] = {{"serena", kSerenaId}, {"ryan", kRyanId}};
  return doc.dump();
}

TensorMap stopping_talker_tensors(const TinyTalkerShape& s, uint32_t seed) {
  TensorMap t = talker_tensors(s, seed);
  const uint64_t h = s.hidden;
  std::vector<float> identity(size_t(h * h), 0.0f);
  // Ones on the diagonal make each projection hand its input channels on in place, so the marker
  // stays on its channel.
  for (uint64_t i = 0; i < h; ++i) identity[size_t(i * h + i)] = 1.0f;
  put_quantized(t, "talker.text_projection.linear_fc1", identity, h, h);
  put_quantized(t, "talker.text_projection.linear_fc2", identity, h, h);
  add_f32(t, "talker.model.norm.weight", {h}, seed, std::vector<float>(size_t(h), 1.0f));

  std::vector<float> text = floats(t.at("talker.model.text_embedding.weight"));
  // Row 266 at width 64 starts at element 17024. The shape's text_vocab must be above kTtsPadId
  // for this row to exist.
  text[size_t(kTtsPadId * h + kMarkerChannel)] = kMarkerValue;
  add_f32(t, "talker.model.text_embedding.weight", {s.text_vocab, h}, seed, text);

  // The codec head as floats again, with the end-of-speech row reading only the marker channel.
  std::vector<float> head(size_t(s.codec_vocab * h));
  // Repeatable filler between -0.1 and 0.1: the remainder runs from 0 to 200, is shifted to -100
  // to 100 and then scaled down.
  for (size_t i = 0; i < head.size(); ++i) head[i] = 0.1f * float(int32_t((i * 2654435761u + seed) % 201) - 100) / 100.0f;
  // With weight 1 on the marker channel and 0 elsewhere, this row's score is that channel's value
  // alone, which the marker's 50 lifts far above the small filler rows.
  for (uint64_t c = 0; c < h; ++c) head[size_t(s.codec_eos * h + c)] = c == kMarkerChannel ? 1.0f : 0.0f;
  put_quantized(t, "talker.codec_head", head, s.codec_vocab, h);
  return t;
}

// The default text vocabulary of 256 rows has no place for the merged and added tokens, whose ids
// reach 268.
TinyTalkerShape tiny_speech_shape() {
  TinyTalkerShape shape;
  shape.text_vocab = kTextVocab;
  return shape;
}

TinyCodecShape tiny_codec_shape() {
  TinyCodecShape shape;
  shape.q_rows = 32;     // 16 heads of 2: the rotary tables rotate pairs
  // 2048 is the codec vocabulary of 3072 less the 1024 ids that talker_window cuts from its end.
  shape.entries = 2048;  // every code the talker may choose
  return shape;
}

// The folders are made first because an ofstream does not create them. The fixed seeds give the
// same weights on every run.
void write_tiny_speech(const std::filesystem::path& model_dir, const std::filesystem::path& codec_dir) {
  const TinyTalkerShape shape = tiny_speech_shape();
  std::filesystem::create_directories(model_dir);
  std::filesystem::create_directories(codec_dir);
  write_checkpoint(model_dir, stopping_talker_tensors(shape, 3));
  std::ofstream(model_dir / "config.json") << speech_config_json(shape);
  write_tts_tokenizer(model_dir);
  write_checkpoint(codec_dir, codec_tensors(tiny_codec_shape(), 4));
}

}  // namespace tessel::audio::tts_test_support

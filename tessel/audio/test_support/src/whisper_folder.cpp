/*
 * Makes small Whisper models with random weights and writes them to disk in two forms: a folder
 * with config.json and weights.npz, and a single whisper.cpp file. Both come from the same
 * in-memory tensors, so the two can be compared. A seed fixes the weights, as long as tensors are
 * created in the same order. It also rebuilds a tokenizer.json from the vocabulary inside a
 * whisper.cpp test file, working out the merges and adding the special tokens for the requested
 * vocabulary size.
 */
#include "tessel/audio/test_support/whisper_folder.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/half.h"
#include "tessel/audio/mel.h"
#include "tessel/audio/test_support/npz_writer.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/audio/whisper_tokenizer.h"
#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio::test_support {
namespace {

// splitmix64: the same values on every machine.
struct Random {
  // Moves on by a fixed step with every draw, so the order of draws decides which value each
  // weight gets. A tensor added in the middle changes all those after it.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-a, a).
  float uniform(float a) { return float((double(next() >> 11) / double(1ull << 53)) * 2.0 - 1.0) * a; }
};

// The stream is tested once after the write, which also catches a file that could not be opened.
void write_file(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Appends tensors to the model it refers to, which must outlive it. All draws come from the one
// generator, so the order of the calls below is part of what a seed means.
struct Builder {
  RandomWhisper& model;
  Random rng;

  void add(const std::string& name, std::vector<int64_t> shape, float spread, float centre, bool matrix) {
    // Counted before the shape is moved into the tensor. An empty shape gives one value.
    size_t count = 1;
    for (int64_t d : shape) count *= size_t(d);
    WhisperTensor t{std::move(shape), std::vector<float>(count), matrix};
    for (float& v : t.values) {
      v = centre + rng.uniform(spread);
      // Rounding through half precision now makes the values in memory exactly those an F16 file
      // will hold, so a later conversion loses nothing.
      if (matrix && model.f16) v = common::f16_to_f32(common::f32_to_f16(v));
    }
    model.tensors.emplace_back(name, std::move(t));
  }
  void linear(const std::string& prefix, int64_t out, int64_t in, bool bias) {
    // A uniform value in [-a, a) has variance a * a / 3, so 1.7 / sqrt(in) gives a variance near 1
    // / in. Summing over the inputs then roughly keeps the scale of the signal from layer to
    // layer. For 64 inputs the spread is 0.2125.
    add(prefix + ".weight", {out, in}, 1.7f / std::sqrt(float(in)), 0.0f, true);
    if (bias) add(prefix + ".bias", {out}, 0.1f, 0.0f, false);
  }
  void norm(const std::string& prefix, int64_t width) {
    // Scales lie around 1, between 0.8 and 1.2, so a normalisation layer neither wipes out nor
    // blows up its input.
    add(prefix + ".weight", {width}, 0.2f, 1.0f, false);
    add(prefix + ".bias", {width}, 0.1f, 0.0f, false);
  }
  void attention(const std::string& prefix, int64_t width) {
    linear(prefix + ".query", width, width, true);
    // The key projection is the one without a bias, as in Whisper.
    linear(prefix + ".key", width, width, false);
    linear(prefix + ".value", width, width, true);
    linear(prefix + ".out", width, width, true);
  }
  void block(const std::string& p, int64_t width, int64_t hidden, bool cross) {
    attention(p + ".attn", width);
    norm(p + ".attn_ln", width);
    // Only decoder blocks look at the encoder's output, so encoder blocks pass false.
    if (cross) {
      attention(p + ".cross_attn", width);
      norm(p + ".cross_attn_ln", width);
    }
    linear(p + ".mlp1", hidden, width, true);
    linear(p + ".mlp2", width, hidden, true);
    norm(p + ".mlp_ln", width);
  }
};

void put32(std::ofstream& out, int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

// whisper.cpp's names for the feed-forward layers.
std::string whisper_cpp_name(std::string name) {
  // The dots on both sides limit the match to a whole name part: "encoder.blocks.0.mlp1.weight"
  // becomes "encoder.blocks.0.mlp.0.weight", while ".mlp_ln." stays as it is.
  for (auto [ours, theirs] : {std::pair{".mlp1.", ".mlp.0."}, std::pair{".mlp2.", ".mlp.2."}})
    if (auto at = name.find(ours); at != std::string::npos) name.replace(at, std::strlen(ours), theirs);
  return name;
}

void write_ggml_tensor(std::ofstream& out, const std::string& name, std::vector<int64_t> shape,
                       const std::vector<float>& values, bool f16) {
  put32(out, int32_t(shape.size()));
  put32(out, int32_t(name.size()));
  put32(out, f16 ? 1 : 0);
  // ggml lists the fastest-varying dimension first, so a row-major [out, in] is written as in,
  // out. The values themselves keep their order.
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) put32(out, int32_t(*it));
  out.write(name.data(), std::streamsize(name.size()));
  if (f16) {
    std::vector<uint16_t> halves(values.size());
    for (size_t i = 0; i < values.size(); ++i) halves[i] = common::f32_to_f16(values[i]);
    out.write(reinterpret_cast<const char*>(halves.data()), std::streamsize(halves.size() * 2));
  } else {
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
  }
}

// The byte-level alphabet: printable bytes stand for themselves, the others move to code
// points from 256 up.
std::vector<std::string> byte_alphabet() {
  std::vector<std::string> out(256);
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    // These ranges leave out 68 bytes, among them the space, the control characters and 0xAD. The
    // moved code points therefore run from 256 to 323, and two UTF-8 bytes are enough for them.
    // The space is the 33rd byte moved: 256 + 32 = U+0120, written C4 A0.
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    const uint32_t cp = printable ? b : next++;
    if (cp < 0x80) out[b] = std::string(1, char(cp));
    else out[b] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
  }
  return out;
}

// Turns an unsupported size into an exception, so callers can use the result without testing it.
WhisperVocab vocab_of(uint32_t n_vocab) {
  const auto vocab = WhisperVocab::of_size(n_vocab);
  if (!vocab) throw std::invalid_argument("no Whisper vocabulary has " + std::to_string(n_vocab) + " ids");
  return *vocab;
}

}  // namespace

RandomWhisper RandomWhisper::make(const WhisperShape& s, uint64_t seed, bool f16) {
  RandomWhisper model;
  model.shape = s;
  model.f16 = f16;
  Builder b{model, Random{seed}};
  const int64_t as = s.n_audio_state, ts = s.n_text_state;
  // A hidden width of zero selects Whisper's usual four times the state width.
  const int64_t ah = s.mlp_hidden ? s.mlp_hidden : 4 * as, th = s.mlp_hidden ? s.mlp_hidden : 4 * ts;
  // Laid out as [out, kernel, in]. Each output sums over 3 * n_mels inputs, which is why the
  // kernel width enters the spread.
  b.add("encoder.conv1.weight", {as, 3, s.n_mels}, 1.7f / std::sqrt(3.0f * float(s.n_mels)), 0.0f, true);
  b.add("encoder.conv1.bias", {as}, 0.1f, 0.0f, false);
  b.add("encoder.conv2.weight", {as, 3, as}, 1.7f / std::sqrt(3.0f * float(as)), 0.0f, true);
  b.add("encoder.conv2.bias", {as}, 0.1f, 0.0f, false);
  for (uint32_t i = 0; i < s.n_audio_layer; ++i) b.block("encoder.blocks." + std::to_string(i), as, ah, false);
  b.norm("encoder.ln_post", as);
  b.add("decoder.token_embedding.weight", {s.n_vocab, ts}, 0.2f, 0.0f, true);
  // Not marked as a matrix, so it stays in full precision even in an F16 model. The encoder's
  // positions get no tensor here; the whisper.cpp writer computes them.
  b.add("decoder.positional_embedding", {s.n_text_ctx, ts}, 0.2f, 0.0f, false);
  for (uint32_t i = 0; i < s.n_text_layer; ++i) b.block("decoder.blocks." + std::to_string(i), ts, th, true);
  b.norm("decoder.ln", ts);
  return model;
}

// Searches the list from the front. The reference points into the model and lasts only while its
// tensor list is unchanged.
const WhisperTensor& RandomWhisper::at(const std::string& name) const {
  for (const auto& [n, t] : tensors)
    if (n == name) return t;
  throw std::out_of_range("no tensor " + name);
}

void write_whisper_folder(const RandomWhisper& model, const std::filesystem::path& dir, const FolderOptions& options) {
  std::filesystem::create_directories(dir);
  const WhisperShape& s = model.shape;
  const nlohmann::ordered_json config = {
      {"n_mels", s.n_mels},           {"n_audio_ctx", s.n_audio_ctx},   {"n_audio_state", s.n_audio_state},
      {"n_audio_head", s.n_audio_head}, {"n_audio_layer", s.n_audio_layer}, {"n_vocab", s.n_vocab},
      {"n_text_ctx", s.n_text_ctx},   {"n_text_state", s.n_text_state}, {"n_text_head", s.n_text_head},
      {"n_text_layer", s.n_text_layer}, {"model_type", "whisper"},
  };
  const std::string text = config.dump(2);
  write_file(dir / "config.json", text.data(), text.size());
  std::vector<ZipMember> members;
  for (const auto& [name, t] : model.tensors) {
    // Leaving tensors out makes an incomplete folder on purpose, for checks of how a loader
    // reports it.
    if (options.omit.count(name)) continue;
    // An F16 model written with matrices_as_f32 still holds the rounded values, so only the
    // storage type differs and not the numbers.
    members.push_back({name + ".npy", t.matrix && model.f16 && !options.matrices_as_f32 ? npy_f16(t.shape, t.values) : npy_f32(t.shape, t.values),
                       uint16_t(options.deflate ? 8 : 0)});
  }
  const std::vector<uint8_t> zip = write_zip(members);
  write_file(dir / "weights.npz", zip.data(), zip.size());
}

std::vector<std::string> whisper_cpp_vocabulary(bool english_only) {
  const char* file = english_only ? WHISPER_CPP_TEST_MODEL_EN : WHISPER_CPP_TEST_MODEL;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + file);
  // Twelve 32-bit values come first, the same ones write_whisper_cpp_model puts out: the magic,
  // ten sizes and the type flag.
  int32_t header[12], bands[2], count = 0;
  in.read(reinterpret_cast<char*>(header), sizeof header);
  in.read(reinterpret_cast<char*>(bands), sizeof bands);
  // Jumps over the mel filters, four bytes per value. With 80 bands of 201 bins that is 64320
  // bytes.
  in.seekg(std::streamoff(bands[0]) * bands[1] * 4, std::ios::cur);
  in.read(reinterpret_cast<char*>(&count), 4);
  // A negative count is treated as zero, and the size check below then rejects the file.
  std::vector<std::string> vocab(size_t(std::max(count, 0)));
  for (std::string& token : vocab) {
    uint32_t len = 0;
    in.read(reinterpret_cast<char*>(&len), 4);
    token.resize(len);
    in.read(token.data(), len);
  }
  // One test covers all the reads above, because a failed stream stays failed. Both kinds of file
  // must list 50257 tokens; the English-only list is then cut to 50256.
  if (!in || vocab.size() != whisper_tokens::kLastText + 1) throw std::runtime_error("unexpected vocabulary");
  // The English-only file ends with the end-of-text token's own text.
  if (english_only) vocab.pop_back();
  return vocab;
}

void write_whisper_cpp_model(const RandomWhisper& model, const std::filesystem::path& file) {
  // Tested before the file is opened, so a refused model does not leave or overwrite a file.
  if (!model.f16) throw std::invalid_argument("write_whisper_cpp_model: whisper.cpp needs an F16 model");
  const WhisperShape& s = model.shape;
  std::ofstream out(file, std::ios::binary);
  put32(out, 0x67676d6c);
  // The reader takes these by position alone, so the order must not change. n_mels comes last here
  // although it leads in config.json.
  for (uint32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx,
                     s.n_text_state, s.n_text_head, s.n_text_layer, s.n_mels})
    put32(out, int32_t(v));
  put32(out, model.f16 ? 1 : 0);

  const std::vector<float> filters = mel_filterbank(s.n_mels);  // [201, n_mels] -> [n_mels, 201]
  put32(out, int32_t(s.n_mels));
  put32(out, kMelBins);
  // Bands go in the outer loop to transpose the table: the value for band m and bin k sits at k *
  // n_mels + m in memory and is written at m * 201 + k.
  for (uint32_t m = 0; m < s.n_mels; ++m)
    for (int k = 0; k < kMelBins; ++k) out.write(reinterpret_cast<const char*>(&filters[size_t(k) * s.n_mels + m]), 4);

  // Only the text tokens are written, so the list is shorter than n_vocab.
  const std::vector<std::string> vocab = whisper_cpp_vocabulary(!vocab_of(s.n_vocab).multilingual);
  put32(out, int32_t(vocab.size()));
  for (const std::string& token : vocab) {
    put32(out, int32_t(token.size()));
    out.write(token.data(), std::streamsize(token.size()));
  }

  // The model has no tensor for the encoder's positions, so the table is computed here and written
  // in full precision.
  auto sinusoids = build_sinusoids(int32_t(s.n_audio_ctx), int32_t(s.n_audio_state));
  if (!sinusoids.ok()) throw std::runtime_error(sinusoids.error().display());
  const std::vector<uint8_t> bytes = *sinusoids->to_bytes();
  std::vector<float> table(bytes.size() / 4);
  std::memcpy(table.data(), bytes.data(), bytes.size());
  write_ggml_tensor(out, "encoder.positional_embedding", {s.n_audio_ctx, s.n_audio_state}, table, false);

  for (const auto& [name, t] : model.tensors) {
    const bool conv = name.rfind("encoder.conv", 0) == 0;
    if (conv && t.matrix) {
      // [out, k, in] here, [out, in, k] there.
      const int64_t o = t.shape[0], k = t.shape[1], i = t.shape[2];
      std::vector<float> moved(t.values.size());
      // Swaps the last two axes. With k = 3 and i = 80, the value at a = 0, b = 1, c = 2 moves
      // from index 82 to index 2 * 3 + 1 = 7.
      for (int64_t a = 0; a < o; ++a)
        for (int64_t b = 0; b < k; ++b)
          for (int64_t c = 0; c < i; ++c) moved[size_t((a * i + c) * k + b)] = t.values[size_t((a * k + b) * i + c)];
      write_ggml_tensor(out, name, {o, i, k}, moved, model.f16);
    } else if (conv) {
      // The bias gets a second dimension of 1, which the reversed order puts first in the file, so
      // that it can be added across all time steps.
      write_ggml_tensor(out, name, {t.shape[0], 1}, t.values, false);
    } else {
      write_ggml_tensor(out, whisper_cpp_name(name), t.shape, t.values, t.matrix && model.f16);
    }
  }
  // Stream errors persist, so this one test reports a failed open as well as any failed write
  // before it.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_whisper_tokenizer(const std::filesystem::path& dir, uint32_t n_vocab) {
  std::filesystem::create_directories(dir);
  const WhisperVocab v = vocab_of(n_vocab);
  const std::vector<std::string> vocab = whisper_cpp_vocabulary(!v.multilingual);
  const std::vector<std::string> alphabet = byte_alphabet();
  // whisper.cpp's file holds each token's text with byte fragments that are not UTF-8 replaced
  // by U+FFFD. Ids 0 to 255 are the single bytes in the byte-level alphabet's order (printable
  // ones first); longer tokens with a replacement cannot be restored and are left out.
  std::vector<uint8_t> byte_order;
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // The first pass takes the 188 printable bytes and the second the other 68. Id 0 is
      // therefore '!', id 188 is byte 0 and id 220 is the space.
      if (printable == (pass == 0)) byte_order.push_back(uint8_t(b));
    }
  std::vector<std::string> text = vocab;
  // Puts the raw byte back where the file may hold only a replacement character.
  for (uint32_t id = 0; id < 256; ++id) text[id] = std::string(1, char(byte_order[id]));
  std::vector<std::string> symbols(text.size());
  nlohmann::json vocab_json = nlohmann::json::object();
  std::unordered_map<std::string, uint32_t> ids;
  for (uint32_t id = 0; id < text.size(); ++id) {
    // A skipped id keeps an empty symbol string, which the merge loop below uses to pass over it.
    if (text[id].empty() || (id >= 256 && text[id].find("\xEF\xBF\xBD") != std::string::npos)) continue;
    for (unsigned char c : text[id]) symbols[id] += alphabet[c];
    // When two ids have the same text, the first one keeps it and the later one stays out of the
    // vocabulary.
    if (ids.emplace(symbols[id], id).second) vocab_json[symbols[id]] = id;
  }
  // Each token's merge is the last step of byte-level BPE over its own bytes with the merges of
  // the tokens before it; a token that does not come out as two parts has none.
  struct Merge {
    // The rank is the row in the merges list, where lower means applied earlier; the result is the
    // id of the joined token.
    uint32_t rank, result;
  };
  std::unordered_map<uint64_t, Merge> merge_of;
  // Each id keeps its own 32 bits, so different pairs cannot share a key, and (a, b) differs from
  // (b, a).
  auto pair_key = [](uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; };
  std::vector<uint32_t> byte_ids(256);
  for (uint32_t b = 0; b < 256; ++b) byte_ids[b] = ids.at(alphabet[b]);
  nlohmann::json merges = nlohmann::json::array();
  std::vector<uint32_t> parts;
  // Ids must be visited in ascending order, because each token is split with the merges found for
  // the ones before it.
  for (uint32_t id = 256; id < text.size(); ++id) {
    // Passes over tokens that were left out above and those whose text belongs to a lower id.
    if (symbols[id].empty() || ids.at(symbols[id]) != id) continue;
    parts.clear();
    for (unsigned char c : text[id]) parts.push_back(byte_ids[c]);
    // Stops at two parts, since joining those is the merge being looked for. If "ab" and then "cd"
    // have merges, "abcd" goes from a b c d to ab c d to ab cd, and the pair "ab cd" is recorded.
    while (parts.size() > 2) {
      size_t best = parts.size();
      Merge best_merge{UINT32_MAX, 0};
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = merge_of.find(pair_key(parts[i], parts[i + 1]));
        // The strict comparison keeps the leftmost place when the same pair occurs more than once.
        if (it != merge_of.end() && it->second.rank < best_merge.rank) best_merge = it->second, best = i;
      }
      // More than two parts are left and no known merge joins any neighbours, so this token gets
      // no merge.
      if (best == parts.size()) break;
      parts[best] = best_merge.result;
      parts.erase(parts.begin() + long(best) + 1);
    }
    // The rank is read before the row is appended, so it equals the row's index in the merges
    // list.
    if (parts.size() != 2 || !merge_of.emplace(pair_key(parts[0], parts[1]), Merge{uint32_t(merges.size()), id}).second)
      continue;
    // A space can separate the two halves because the alphabet never contains one: the space byte
    // is written as U+0120.
    merges.push_back(symbols[parts[0]] + " " + symbols[parts[1]]);
  }

  nlohmann::json added = nlohmann::json::array();
  auto special = [&](uint32_t id, const std::string& content) {
    added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  };
  special(v.end_of_text, "<|endoftext|>");
  special(v.start_of_transcript, "<|startoftranscript|>");
  const auto codes = whisper_language_codes();
  // The ids follow the rows of the language table, so a 99-language vocabulary leaves out the last
  // code. The English-only one gets these tokens too, as its ids keep room for them.
  for (uint32_t i = 0; i < v.n_languages; ++i) special(v.first_language() + i, "<|" + std::string(codes[i]) + "|>");
  special(v.translate, "<|translate|>");
  special(v.transcribe, "<|transcribe|>");
  special(v.start_of_lm, "<|startoflm|>");
  special(v.start_of_previous, "<|startofprev|>");
  // The text of this token depends on the vocabulary, so it is chosen by the number of languages.
  special(v.no_speech, v.n_languages == 100 ? "<|nospeech|>" : "<|nocaptions|>");
  special(v.no_timestamps, "<|notimestamps|>");
  for (uint32_t id = v.first_timestamp; id < v.n_vocab; ++id) {
    char stamp[32];
    // Two decimals show the 0.02 s steps exactly: the 50th id after the first reads <|1.00|>. In
    // each vocabulary 1501 ids remain, which ends the list at <|30.00|>.
    std::snprintf(stamp, sizeof stamp, "<|%.2f|>", double(id - v.first_timestamp) * 0.02);
    special(id, stamp);
  }
  const nlohmann::json byte_level = {
      {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
  const nlohmann::json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", byte_level},
      {"post_processor", byte_level},
      {"decoder", byte_level},
      {"model",
       {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""}, {"fuse_unk", false}, {"byte_fallback", false}, {"ignore_merges", false},
        {"vocab", vocab_json}, {"merges", merges}}},
  };
  // dump throws on strings that are not valid UTF-8, so the vocabulary and merges hold alphabet
  // symbols and not raw token bytes.
  const std::string json = tokenizer.dump();
  write_file(dir / "tokenizer.json", json.data(), json.size());
}

}  // namespace tessel::audio::test_support

// The speech synthesis loop. Choice is greedy throughout; nothing is produced until the loop
// ends, and all frames are decoded at once.

#include "tessel/audio/tts_synthesize.h"

#include <chrono>

#include "common/lazy_log.h"
#include "common/log.h"
#include "common/unicode_case.h"
#include "tessel/audio/tts_codec.h"
#include "tessel/mlx/ops.h"

namespace tessel::audio::tts {
namespace {

using common::LogField;
using common::LogLevel;
namespace arith = mlx::ops::arith;

constexpr const char* kTarget = "tessel_audio::tts";
// Step 0 is not logged, so the lines come at steps 50, 100, 150 and so on.
constexpr int32_t kStepLogEvery = 50;

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each id takes 4 bytes, so shape has to multiply out to v.size(), as {1, n} does for n ids.
TtsResult<Array> i32_array(const std::vector<int32_t>& v, std::vector<int32_t> shape) {
  return TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, shape, mlx::Dtype::I32));
}

// Positions [from, to) of x [1, L, H].
TtsResult<Array> positions(const Array& x, int32_t from, int32_t to) {
  const int32_t width = TRY(x.dim(2));
  // The position axis is kept, so a single position is still [1, 1, H] and can be concatenated or
  // added directly. The batch bounds are fixed at the first row.
  return TRY(x.slice({0, from, 0}, {1, to, width}, {1, 1, 1}, Device::Gpu));
}

TtsResult<Array> add(const Array& a, const Array& b) { return TRY(arith::add(a, b, Device::Gpu)); }

TtsResult<Array> concat(const std::vector<const Array*>& parts) {
  return TRY(arith::concatenate(parts, 1, Device::Gpu));
}

// The embeddings built once per call.
struct PromptParts {
  Array prompt;    // [1, 9, H]
  Array trailing;  // [1, n - 8, H]: the spoken tokens after the first, then tts_eos
  Array tts_pad;   // [1, 1, H]
};

// Lays out the 9 prompt positions: text ids 0 to 2 alone, then five positions where tts_pad (four
// times) and tts_bos are added to the first five codec embeddings, and last text id 3 added to
// codec_bos. The text ids after that, except the closing five, become the trailing part, fed one
// per frame.
TtsResult<PromptParts> build_prompt(SynthesisNetworks& nets, const TtsConfig& config,
                                    const std::vector<uint32_t>& ids, uint32_t speaker) {
  const TalkerConfig& tc = config.talker_config;
  const int32_t n = int32_t(ids.size());
  // Three leading and five closing ids surround the spoken ones, so 9 ids is the least that leaves
  // one token to speak. The slices below rely on it.
  if (ids.size() < kPromptOverhead + 1)
    return common::fail(TtsError::tokenizer("a prompt of " + std::to_string(n) + " ids is shorter than 9"));
  Array text = TRY(nets.embed_text(TRY(i32_array(std::vector<int32_t>(ids.begin(), ids.end()), {1, n}))));
  Array marks = TRY(nets.embed_text(TRY(i32_array(
      {int32_t(config.tts_bos_token_id), int32_t(config.tts_eos_token_id), int32_t(config.tts_pad_token_id)}, {1, 3}))));
  Array tts_bos = TRY(positions(marks, 0, 1));
  Array tts_eos = TRY(positions(marks, 1, 2));
  Array tts_pad = TRY(positions(marks, 2, 3));

  // Text and codec embeddings come from different tables but share the width H, which is what lets
  // them be summed position by position below.
  Array think = TRY(nets.embed_codec(TRY(i32_array(
      {int32_t(tc.codec_nothink_id), int32_t(tc.codec_think_bos_id), int32_t(tc.codec_think_eos_id)}, {1, 3}))));
  Array voice = TRY(nets.embed_codec(TRY(i32_array({int32_t(speaker)}, {1, 1}))));
  Array opening = TRY(nets.embed_codec(TRY(i32_array({int32_t(tc.codec_pad_id), int32_t(tc.codec_bos_id)}, {1, 2}))));
  Array prefix = TRY(concat({&think, &voice, &opening}));  // 6 positions

  Array pads = TRY(concat({&tts_pad, &tts_pad, &tts_pad, &tts_pad, &tts_bos}));
  Array block = TRY(add(pads, TRY(positions(prefix, 0, 5))));
  Array first_token = TRY(add(TRY(positions(text, 3, 4)), TRY(positions(prefix, 5, 6))));
  Array role = TRY(positions(text, 0, 3));
  Array prompt = TRY(concat({&role, &block, &first_token}));

  Array rest = TRY(positions(text, 4, n - 5));
  // With n = 12 the rest is ids 4, 5 and 6, and tts_eos makes four positions, n - 8. With n = 9
  // the rest is empty and tts_eos stands alone.
  Array trailing = n - 5 > 4 ? TRY(concat({&rest, &tts_eos})) : TRY(tts_eos.try_clone());
  return PromptParts{std::move(prompt), std::move(trailing), std::move(tts_pad)};
}

// Codes of one frame after the first: the predictor's 15 greedy steps over a cache it starts
// afresh.
TtsResult<std::vector<uint32_t>> predict_frame(SynthesisNetworks& nets, const Array& hidden, uint32_t code0) {
  const int32_t length = TRY(hidden.dim(1));
  // The first talker step returns nine positions and later ones a single position; the frame
  // depends on the last in both cases.
  Array last = TRY(positions(hidden, length - 1, length));
  Array p_h = TRY(nets.project(last));
  Array e0 = TRY(nets.embed_codec(TRY(i32_array({int32_t(code0)}, {1, 1}))));
  Array p_0 = TRY(nets.project(e0));
  nets.clear_predictor();
  std::vector<uint32_t> codes = {code0};
  int32_t offset = 0;
  for (size_t g = 0; g + 1 < kCodesPerFrame; ++g) {
    // codes[g] was chosen by head g - 1 and is embedded with table g - 1: codes[1] uses table 0.
    // codes[0] has no group table, as it belongs to the talker's own codec embedding.
    Array x = g == 0 ? TRY(concat({&p_h, &p_0})) : TRY(nets.project(TRY(nets.embed_group_code(g - 1, int32_t(codes[g])))));
    Array logits = TRY(nets.predictor(x, offset, g));
    codes.push_back(TRY(argmax_last(logits, std::nullopt, Device::Gpu)));
    // Two positions go in at g = 0 and one at each later step, so the offsets run 0, 2, 3, up to
    // 15 and stay equal to the cached length.
    offset += TRY(x.dim(1));
  }
  return codes;
}

// The embedding of a frame's codes, summed: the talker's input for the next frame with t.
TtsResult<Array> next_input(SynthesisNetworks& nets, const std::vector<uint32_t>& codes, const Array& t) {
  Array sum = TRY(nets.embed_codec(TRY(i32_array({int32_t(codes[0])}, {1, 1}))));
  // Code k + 1 goes with table k, the same pairing as in predict_frame: code 1 uses table 0 and
  // code 15 uses table 14.
  for (size_t k = 0; k + 1 < kCodesPerFrame; ++k) sum = TRY(add(sum, TRY(nets.embed_group_code(k, int32_t(codes[k + 1])))));
  return add(t, sum);
}

}  // namespace

// Each turn runs the talker on the newest input, takes the first code, lets the predictor fill in
// the other 15, and sums the frame's embeddings with one trailing position into the next input.
// The loop ends at the end code or at kMaxFrames; in the second case the frames gathered so far
// are still decoded.
TtsResult<Speech> run_synthesis(SynthesisNetworks& nets, const TtsConfig& config, const std::vector<uint32_t>& ids,
                                uint32_t speaker) {
  const auto start = Clock::now();
  PromptParts parts = TRY(build_prompt(nets, config, ids, speaker));
  const int32_t trailing_length = TRY(parts.trailing.dim(1));
  const SuppressWindow window = TRY(talker_window(config.talker_config));
  const uint32_t eos = config.talker_config.codec_eos_token_id;

  COMMON_LOG(LogLevel::Debug, kTarget, "starting Qwen3-TTS generation loop, max_tokens=" + std::to_string(kMaxFrames));
  std::vector<std::vector<uint32_t>> frames;
  Array input = std::move(parts.prompt);
  int32_t offset = 0, j = 0;
  for (int32_t step = 0;; ++step) {
    TalkerModel::Output out = TRY(nets.talker(input, offset));
    const uint32_t code0 = TRY(argmax_last(out.logits, window, Device::Gpu));
    // Tested before the predictor runs, so the end code never becomes part of a frame.
    if (code0 == eos) {
      COMMON_LOG(LogLevel::Debug, kTarget, "TTS EOS received", {LogField::number("step", step)});
      break;
    }
    std::vector<uint32_t> codes = TRY(predict_frame(nets, out.hidden, code0));
    // Has to happen while input is still the one the talker just consumed. The prompt adds 9 and
    // each later input 1, so step 1 runs at offset 9 and step 2 at offset 10.
    offset += TRY(input.dim(1));
    // One trailing position is spent per frame; once they run out, with tts_eos the last, tts_pad
    // takes their place until the talker ends the speech.
    Array t = j < trailing_length ? TRY(positions(parts.trailing, j, j + 1)) : TRY(parts.tts_pad.try_clone());
    if (j < trailing_length) ++j;
    input = TRY(next_input(nets, codes, t));
    frames.push_back(std::move(codes));
    if (step > 0 && step % kStepLogEvery == 0)
      COMMON_LOG(LogLevel::Debug, kTarget, "TTS generation step", {LogField::number("step", step)});
    if (frames.size() == size_t(kMaxFrames)) break;
  }
  common::log(LogLevel::Info, kTarget, "TTS generation done",
              {LogField::number("frames", uint64_t(frames.size())), LogField::number("elapsed_ms", ms_since(start))});
  if (frames.empty()) return common::fail(TtsError::mlx("no audio generated (EOS on first step)"));

  // [1, 16, T]: group-major, one row of T codes per group.
  const size_t count = frames.size();
  std::vector<int32_t> codes(kCodesPerFrame * count);
  // With 3 frames, group 1 of frame 2 lands at 1 * 3 + 2 = 5, the end of the second row.
  for (size_t t = 0; t < count; ++t)
    for (size_t g = 0; g < kCodesPerFrame; ++g) codes[g * count + t] = int32_t(frames[t][g]);
  const auto codec_start = Clock::now();
  Speech speech;
  speech.samples = TRY(nets.decode(TRY(i32_array(codes, {1, int32_t(kCodesPerFrame), int32_t(count)}))));
  common::log(LogLevel::Info, kTarget, "codec decode done",
              {LogField::number("samples", uint64_t(speech.samples.size())),
               LogField::number("codec_ms", ms_since(codec_start))});
  return speech;
}

// The text and voice are checked first, so a bad request fails without the cost of loading the
// model. The result is true only when this call did the loading.
TtsResult<bool> prepare_synthesis(std::string_view text, std::string_view voice, TtsModel& model) {
  if (common::trim_unicode_whitespace(text).empty()) return common::fail(TtsError::empty_input());
  const auto& voices = model.config().talker_config.spk_id;
  if (!voices.count(std::string(voice))) {
    std::vector<std::string> names;
    for (const auto& [name, id] : voices) names.push_back(name);
    return common::fail(TtsError::unknown_voice(std::string(voice), std::move(names)));
  }
  bool loaded = false;
  if (!model.talker()) {
    TRY(model.load());
    loaded = true;
    if (!model.talker()) return common::fail(TtsError::model_load("talker not loaded after model.load()"));
  }
  if (!model.codec()) return common::fail(TtsError::model_load("codec not loaded after model.load()"));
  return loaded;
}

TtsResult<Speech> synthesize(std::string_view text, std::string_view voice, TtsModel& model,
                             const TtsTokenizer& tokenizer) {
  TRY(prepare_synthesis(text, voice, model));
  const std::vector<uint32_t> ids = TRY(tokenizer.encode_prompt(text));
  // The difference is the trailing length: 40 ids give 32 positions, 31 tokens and tts_eos. Each
  // needs a frame of its own, so the text is refused here, before any network runs.
  if (ids.size() - kPromptOverhead > kMaxTrailing)
    return common::fail(TtsError::text_too_long(std::to_string(ids.size() - kPromptOverhead) +
                                                " positions to speak after the first; at most " +
                                                std::to_string(kMaxTrailing) + " fit in " +
                                                std::to_string(kMaxFrames) + " frames"));
  // at() would throw for a missing name; prepare_synthesis has already confirmed that this one
  // exists.
  const uint32_t speaker = model.config().talker_config.spk_id.at(std::string(voice));
  // Built anew for each call, so the caches start empty.
  auto nets = model_networks(*model.talker(), *model.codec(), model.config(), Device::Gpu);
  return run_synthesis(*nets, model.config(), ids, speaker);
}

}  // namespace tessel::audio::tts

// Loading both weight sets of the speech-synthesis model.

#include <chrono>

#include "common/log.h"
#include "tessel/audio/tts_codec.h"
#include "tessel/audio/tts_model.h"

namespace tessel::audio::tts {
namespace {

constexpr const char* kTarget = "tessel_audio::tts";

// The steady clock does not jump when the system time is changed, so the difference cannot go
// negative; the cast drops part milliseconds.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TtsModel::TtsModel(TtsConfig config, std::filesystem::path talker_path, std::filesystem::path codec_path)
    : config_(std::move(config)), talker_path_(std::move(talker_path)), codec_path_(std::move(codec_path)) {}
// Defaulted outside the class, so the code that destroys the members is generated here, where
// tts_codec.h is included.
TtsModel::~TtsModel() = default;
TtsModel::TtsModel(TtsModel&&) noexcept = default;
TtsModel& TtsModel::operator=(TtsModel&&) noexcept = default;

// Loads the talker, then the codec, into locals. A failure in either phase returns before the
// members are touched, so a model that was already loaded stays as it was.
TtsResult<void> TtsModel::load() {
  const auto talker_start = std::chrono::steady_clock::now();
  common::log(common::LogLevel::Info, kTarget, "loading Qwen3-TTS talker weights",
              {{"talker_path", talker_path_.string()}});
  std::unique_ptr<TalkerModel> talker;
  {
    // The shards stay mapped only while one phase reads them.
    const Checkpoint checkpoint = TRY(Checkpoint::open(talker_path_));
    // The finished talker is moved to the heap and outlives this block, while the checkpoint is
    // closed at its end, before the codec's one is opened.
    talker = std::make_unique<TalkerModel>(TRY(load_talker(checkpoint, config_.talker_config)));
  }
  common::log(common::LogLevel::Info, kTarget, "talker loaded",
              {common::LogField::number("elapsed_ms", elapsed_ms(talker_start))});

  const auto codec_start = std::chrono::steady_clock::now();
  common::log(common::LogLevel::Info, kTarget, "loading Qwen3-TTS codec decoder weights");
  std::unique_ptr<CodecDecoder> codec;
  {
    const Checkpoint checkpoint = TRY(Checkpoint::open(codec_path_));
    codec = std::make_unique<CodecDecoder>(TRY(load_codec_decoder(checkpoint, codec_path_)));
  }
  // Installed together: a half-loaded model would leave every later synthesis without a codec.
  talker_ = std::move(talker);
  // Nothing between the two moves can return early, so both members change or neither does.
  codec_ = std::move(codec);
  common::log(common::LogLevel::Info, kTarget, "codec decoder loaded",
              {common::LogField::number("elapsed_ms", elapsed_ms(codec_start))});
  return {};
}

}  // namespace tessel::audio::tts

// Whisper on the published openai/whisper-tiny weights, converted by setup/convert_whisper.py
// into tessel's folder and whisper.cpp's file: sentences spoken by espeak-ng become their words
// through quarry's transcriber, tessel's Whisper decodes the same words as whisper.cpp, and
// clips without speech give no text, through the official client too.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "tessel/audio/test_support/audio_fixture.h"
#include "quarry/transcribe/transcriber.h"
#include "tessel/audio/mel.h"
#include "tessel/audio/resample.h"
#include "tessel/audio/transcriber.h"
#include "tessel/audio/wav.h"
#include "testkit/child_process.h"
#include "testkit/official_clients.h"
#include "testkit/raw_http.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"
#include "testkit/word_error.h"
#include "whisper.h"

namespace tessel::audio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "openai/whisper-tiny";

// Each sentence is spoken by the voice at the same index in kVoices, so the two arrays must stay
// the same length. The sentences are placed between single quotes in a shell command, so none may
// contain an apostrophe.
const char* const kSentences[] = {
    "Turn off the water supply before you replace the tap.",
    "Our cat refuses to eat anything except fresh salmon.",
    "Could you send me the report before the end of the week?",
};
const char* const kVoices[] = {"en-gb", "en-us", "en-us"};

// The converted model and the spoken clips, made once for the suite.
struct Fixture {
  testkit::TempDir dir{"whisper-real"};
  std::string missing;  // what the set-up lacks; empty when all is there
  std::string failure;  // a step that went wrong
  // One entry per sentence, in the order of kSentences; the constructor fills it last, so an early
  // return leaves it short or empty.
  std::vector<std::vector<float>> clips;

  // gtest's ASSERT macros cannot be used in a constructor, so each step that goes wrong records
  // its reason in missing or failure and returns. SetUp reads both before a test body runs.
  Fixture() {
    if (!testkit::hub_serves(kRepo, "model.safetensors")) {
      missing = "the model hub at " + testkit::hub_endpoint() + " does not serve " + kRepo;
      return;
    }
    const auto python = testkit::reference_python();
    if (!python) {
      missing = "the reference environment of ./x setup is not built";
      return;
    }
    if (testkit::run_command("command -v espeak-ng && command -v ffmpeg").status != 0) {
      missing = "espeak-ng or ffmpeg is not installed (./x setup)";
      return;
    }
    // One run of the script writes both formats from the same weights, so a difference between the
    // two decoders does not come from different models. CONVERT_SCRIPT is a string literal
    // supplied by the build and joins the literals beside it.
    auto converted = testkit::run_command("'" + python->string() + "' '" CONVERT_SCRIPT "' " + kRepo + " --tessel '" +
                                          (dir / "tessel").string() + "' --ggml '" + ggml().string() + "'");
    if (converted.status != 0) {
      failure = "convert_whisper.py failed: " + converted.err;
      return;
    }
    for (size_t i = 0; i < std::size(kSentences); ++i) {
      const fs::path spoken = dir / ("spoken-" + std::to_string(i) + ".wav");
      // ffmpeg rewrites the speech as 16 kHz mono 16-bit PCM. The && keeps it from running when
      // espeak-ng fails, so the status covers both programs.
      const std::string command = "espeak-ng -v " + std::string(kVoices[i]) + " -s 150 -w '" + spoken.string() +
                                  "' '" + kSentences[i] + "' && ffmpeg -loglevel error -y -i '" + spoken.string() +
                                  "' -ar 16000 -ac 1 -c:a pcm_s16le '" + clip(i).string() + "'";
      if (auto made = testkit::run_command(command); made.status != 0) {
        failure = "could not speak a clip: " + made.err;
        return;
      }
      auto bytes = common::read_whole_file(clip(i));
      auto decoded = WavDecoder().decode({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
      if (!decoded.ok()) {
        failure = decoded.error().display();
        return;
      }
      // ffmpeg has already written 16 kHz, so the resampler takes its copying path and the samples
      // pass through unchanged.
      clips.push_back(resample_to_16k(decoded->samples, decoded->sample_rate));
    }
  }
  fs::path ggml() const { return dir / "ggml-tiny.bin"; }
  fs::path clip(size_t i) const { return dir / ("clip-" + std::to_string(i) + ".wav"); }
};

// All tests of the suite share one Fixture, since converting the model and speaking the clips is
// too slow to repeat. Whatever the set-up recorded is reported again by every test: something
// missing goes to the skip-or-fail macro, a broken step is always a failure.
class RealWhisper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new Fixture(); }
  static void TearDownTestSuite() { delete fixture_; }
  void SetUp() override {
    if (!fixture_->missing.empty()) TESTKIT_SKIP_OR_FAIL(fixture_->missing);
    ASSERT_EQ(fixture_->failure, "");
  }
  static Fixture* fixture_;
};

Fixture* RealWhisper::fixture_ = nullptr;

// Counts word edits between the two texts after both have gone through spoken_words, so they are
// compared as lists of words and not as raw strings.
size_t errors(const std::string& said, const std::string& heard) {
  return testkit::word_edits(testkit::spoken_words(said), testkit::spoken_words(heard));
}

TEST_F(RealWhisper, QuarrysTranscriberHearsTheSentences) {
  quarry::transcribe::TranscriberOptions options;
  // One thread here and for whisper.cpp below: ggml's threads meet at a spinning barrier after
  // every operation, and on a loaded 2-core machine four of them took 197 s where one takes 42.
  options.threads = 1;
  auto transcriber = quarry::transcribe::Transcriber::open(fixture_->ggml(), options);
  ASSERT_TRUE(transcriber.ok()) << transcriber.error().display();
  size_t total = 0, words = 0;
  for (size_t i = 0; i < std::size(kSentences); ++i) {
    auto pages = (*transcriber)->transcribe(fixture_->clip(i));
    ASSERT_TRUE(pages.ok()) << pages.error().display();
    ASSERT_EQ(pages->size(), 1u);
    // One "[00:00] text" line: the timestamp is the segment's start.
    EXPECT_TRUE(pages->front().starts_with("[00:00] ")) << pages->front();
    // The prefix "[00:00] " is 8 characters long, so substr(8) leaves just the words.
    total += errors(kSentences[i], pages->front().substr(8));
    words += testkit::spoken_words(kSentences[i]).size();
    EXPECT_LE(errors(kSentences[i], pages->front().substr(8)), 1u) << pages->front();
  }
  // Each sentence may have one wrong word, but all three together only two: one slip in every
  // sentence adds up to 3 and fails here.
  EXPECT_LE(total, 2u) << "of " << words << " words";
}

// The filterbank tessel computes for 80 bands is the one the model was trained with, as its
// published preprocessor_config.json holds it.
TEST_F(RealWhisper, TheMelFilterbankIsThePublishedOne) {
  const auto published = nlohmann::json::parse(
      testkit::read_file(testkit::model_cache_dir() / kRepo / "preprocessor_config.json"))["mel_filters"];
  ASSERT_EQ(published.size(), 80u);
  const std::vector<float> ours = mel_filterbank(80);  // [bin][band]
  ASSERT_EQ(ours.size(), size_t(kMelBins) * 80);
  for (size_t m = 0; m < 80; ++m) {
    ASSERT_EQ(published[m].size(), size_t(kMelBins));
    for (size_t k = 0; k < size_t(kMelBins); ++k) {
      const double theirs = published[m][k].get<double>();
      // The published table is indexed by band first, ours by bin first: bin 3, band 2 sits at 3 *
      // 80 + 2 = 242. The tolerance has a fixed part, so that weights of zero can be compared, and
      // a part that grows with the weight: for 0.02 it is 1.2e-6.
      ASSERT_NEAR(ours[k * 80 + m], theirs, 1e-6 + 1e-5 * std::fabs(theirs)) << "band " << m << ", bin " << k;
    }
  }
}

TEST_F(RealWhisper, TesselDecodesTheSameWordsAsWhisperCpp) {
  auto model = WhisperModel::load(fixture_->dir / "tessel");
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->config.n_vocab, 51865u);
  auto tokenizer = WhisperTokenizer::from_path(fixture_->dir / "tessel");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().display();
  auto transcriber = Transcriber::create(std::make_shared<const WhisperModel>(std::move(model).value()),
                                         std::move(tokenizer).value());
  ASSERT_TRUE(transcriber.ok()) << transcriber.error().display();

  // A callback that does nothing keeps whisper.cpp's log lines out of the test output.
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params context_params = whisper_context_default_params();
  context_params.use_gpu = false;
  // With whisper_free as the deleter, the context is released even when an ASSERT below returns
  // early.
  std::unique_ptr<whisper_context, decltype(&whisper_free)> ctx(
      whisper_init_from_file_with_params(fixture_->ggml().c_str(), context_params), whisper_free);
  ASSERT_NE(ctx, nullptr);
  for (size_t i = 0; i < fixture_->clips.size(); ++i) {
    SCOPED_TRACE(kSentences[i]);
    const auto& samples = fixture_->clips[i];
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = 1;
    params.language = "en";
    // A zero increment turns off whisper.cpp's retries at higher temperatures, which leaves a
    // single greedy pass to compare with tessel's greedy decode.
    params.temperature_inc = 0.0f;
    params.print_progress = params.print_realtime = params.print_timestamps = params.print_special = false;
    ASSERT_EQ(whisper_full(ctx.get(), params, samples.data(), int(samples.size())), 0);
    std::string theirs;
    // The segment texts are joined without a separator, as whisper.cpp keeps the leading space in
    // each of them.
    for (int s = 0; s < whisper_full_n_segments(ctx.get()); ++s) theirs += whisper_full_get_segment_text(ctx.get(), s);

    TranscribeOptions options;
    options.language = "en";
    auto ours = transcriber->transcribe(samples, options, Device::Gpu);
    ASSERT_TRUE(ours.ok()) << ours.error().display();
    // The two decoders must agree word for word, while the spoken sentence allows one error. A
    // word that both mishear in the same way therefore passes.
    EXPECT_EQ(testkit::spoken_words(ours->text), testkit::spoken_words(theirs)) << ours->text << " | " << theirs;
    EXPECT_LE(errors(kSentences[i], ours->text), 1u) << ours->text;
  }
}

// Clips in which nobody speaks, as uploads come: one sample, two samples, a 3 s tone and a
// minute of silence (two windows), 16-bit WAV at 16 kHz.
std::vector<std::pair<std::string, std::vector<float>>> clips_without_speech() {
  std::vector<float> tone(3 * 16000);
  // At 0.3 the tone is well above the level the loop passes over as silence, so it reaches the
  // model, whose output must then come to nothing. The silent clip holds 60 * 16000 = 960000
  // samples, which is two windows of 480000.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000));
  return {{"one-sample.wav", {0.0f}},
          {"two-samples.wav", {0.0f, 0.0f}},
          {"tone-3s.wav", tone},
          {"silence-60s.wav", std::vector<float>(60 * 16000, 0.0f)}};
}

TEST_F(RealWhisper, ClipsWithoutSpeechGiveNoText) {
  auto model = WhisperModel::load(fixture_->dir / "tessel");
  ASSERT_TRUE(model.ok()) << model.error().display();
  auto tokenizer = WhisperTokenizer::from_path(fixture_->dir / "tessel");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().display();
  auto transcriber = Transcriber::create(std::make_shared<const WhisperModel>(std::move(model).value()),
                                         std::move(tokenizer).value());
  ASSERT_TRUE(transcriber.ok()) << transcriber.error().display();
  for (const auto& [name, samples] : clips_without_speech()) {
    auto heard = transcriber->transcribe(samples, TranscribeOptions{}, Device::Gpu);
    // A clip without speech has to succeed with an empty result; an error would be the wrong
    // answer.
    ASSERT_TRUE(heard.ok()) << name << ": " << heard.error().display();
    EXPECT_EQ(heard->text, "") << name;
    // SRT and WebVTT write a cue for each segment whatever its text, so an empty text alone would
    // not show that those formats stay empty.
    EXPECT_TRUE(heard->segments.empty()) << name;
  }
}

// `tessel serve` with the speech model alone, as a user starts it, and the official client's
// transcriptions of the same clips in every response format.
TEST_F(RealWhisper, TheOfficialClientGetsNoTextForClipsWithoutSpeechInEveryFormat) {
  const std::string clients = testkit::client_library_folder("openai-sdk").string();
  // Checked before the server is started, so a machine without the client library does not wait
  // for the model to load.
  if (auto missing = testkit::missing_for_official_client(clients, "openai")) TESTKIT_SKIP_OR_FAIL(*missing);
  std::string uploads;
  for (const auto& [name, samples] : clips_without_speech()) {
    const fs::path file = fixture_->dir / name;
    const std::vector<uint8_t> wav = test_support::pcm16_wav(samples, 16000, 1);
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before the client reads it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    // Each path brings its own leading space and quotes, so the list can be appended to the
    // command as it stands.
    uploads += " '" + file.string() + "'";
  }
  const fs::path home = fixture_->dir / "serve-home";
  fs::create_directories(home);
  const fs::path folder = fixture_->dir / "tessel";
  // The first callable starts the server on the port it is given, the second asks whether it is
  // ready. Both the home folder and the log lie in the suite's temporary folder.
  const testkit::StartedServer serve = testkit::start_server(
      [&](int port) {
        return std::make_unique<testkit::ChildProcess>(
            TESSEL_BINARY,
            std::vector<std::string>{"serve", "--port", std::to_string(port), "--whisper-model-path", folder.string(),
                                     "--whisper-tokenizer-path", folder.string()},
            std::vector<std::string>{"TESSEL_HOME=" + home.string(), "NO_COLOR=1"}, home / "serve.log");
      },
      [](int port) {
        testkit::RawConnection conn(port);
        std::string raw;
        // A refused connection counts as not ready yet, just like a status other than 200 below,
        // since the server may still be loading the model.
        if (!conn.connected() || !conn.send_all("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
          return testkit::ServerAnswer::NotYet;
        // The request asks for Connection: close because this reads until the server hangs up; a
        // connection kept open would hold the probe until the 5 s limit.
        conn.read_until_closed(raw, std::chrono::seconds(5));
        return testkit::parse_response(raw).status == 200 ? testkit::ServerAnswer::Ours : testkit::ServerAnswer::NotYet;
      },
      "answer 200 to GET /health", std::chrono::seconds(120));
  ASSERT_TRUE(serve.failure.empty()) << serve.failure;
  const auto checked = testkit::run_command("node '" SILENCE_CHECK "' http://127.0.0.1:" + std::to_string(serve.port) +
                                            " '" + clients + "'" + uploads);
  // Status 77 is the customary exit code for a skipped test. It has to be handled before the
  // comparison with 0, which would report it as a failure.
  if (checked.status == 77) TESTKIT_SKIP_OR_FAIL(checked.out);
  // The server's log is added to the message, because a failed request often shows its cause only
  // there.
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << serve.process->log();
}

}  // namespace
}  // namespace tessel::audio

// `tessel transcribe` run as users run it, on a random-weight Whisper folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "tessel/audio/test_support/audio_fixture.h"
#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/server/claim/claim.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tessel::audio;

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class TranscribeCommand : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testkit::TempDir();
    test_support::WhisperShape shape;
    test_support::write_whisper_folder(test_support::RandomWhisper::make(shape, 5, false), whisper());
    test_support::write_whisper_tokenizer(tokenizer());
    // Two seconds of a tone at 44.1 kHz, stereo: decoded, mixed and resampled on the way.
    write_bytes(wav(), test_support::pcm16_wav(test_support::gliding_tone(2 * 44100 * 2, 44100), 44100, 2));
  }
  static void TearDownTestSuite() { delete shared_; }
  static fs::path whisper() { return shared_->path() / "whisper"; }
  static fs::path tokenizer() { return shared_->path() / "tokenizer"; }
  static fs::path wav() { return shared_->path() / "talk.wav"; }

  // On the CPU device, so that no GPU claim is taken (other tests may hold it).
  testkit::CommandRun run(const std::string& args) const { return run_on("--device cpu " + args); }
  testkit::CommandRun run_on(const std::string& args) const {
    return testkit::run_command("cd '" + home.path().string() + "' && env -u TESSEL_LOG -u TESSEL_WHISPER_MODEL_PATH "
                                "-u TESSEL_WHISPER_TOKENIZER_PATH TESSEL_HOME='" + home.path().string() +
                                "' NO_COLOR=1 " + TESSEL_BINARY + " --metrics off transcribe " + args);
  }
  std::string folder_with_config(const std::string& name, const nlohmann::json& config) const {
    const fs::path dir = home / name;
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << config.dump();
    return dir.string();
  }

  static testkit::TempDir* shared_;
  testkit::TempDir home;
};

testkit::TempDir* TranscribeCommand::shared_ = nullptr;

TEST_F(TranscribeCommand, RefusesBeforeLoadingWhatItCannotServe) {
  const std::string qwen = folder_with_config("qwen", {{"model_type", "qwen3"}});
  const std::string untyped = folder_with_config("untyped", {{"hidden_size", 8}});
  // A whisper folder without weights: a format refused first never reaches the load.
  const std::string bare = folder_with_config("bare", {{"model_type", "whisper"}});
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"--model " + qwen + " a.wav",
       "Error: unsupported ASR architecture for `tessel transcribe`: model_type='qwen3' (supported: whisper). The "
       "snapshot at " + qwen + " is not a recognised ASR model."},
      {"--model " + untyped + " --format TXT a.wav", "model_type='' (supported: whisper)"},
      {"--model " + bare + " --format TXT a.wav", "Error: unsupported format 'TXT'; must be one of: txt, json, srt, vtt"},
      {"--model " + bare + " a.wav", "Error: load whisper model\n\nCaused by:\n    config parse error: missing field `n_mels`"},
      {"--model " + (home / "missing").string() + " a.wav", "Error: read " + (home / "missing/config.json").string()},
      {"--model " + whisper().string() + " " + wav().string(),
       "Error: load whisper tokenizer from " + whisper().string() + " (Whisper snapshots ship no tokenizer.json"},
      {"--model " + whisper().string() + " --tokenizer " + tokenizer().string() + " " + (home / "none.wav").string(),
       "Error: read audio " + (home / "none.wav").string()},
      {"--model " + whisper().string() + " --tokenizer " + tokenizer().string() + " " + tokenizer().string() +
           "/tokenizer.json",
       "Error: audio decode: WAV probe failed: "},
      // A code outside the language table would decode as English without a word.
      {"--model " + whisper().string() + " --tokenizer " + tokenizer().string() + " --language xx " + wav().string(),
       "Error: unknown language code 'xx'; pass 'auto' for language detection, or one of: en, zh, de, "},
  };
  for (const Case& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST_F(TranscribeCommand, PrintsOrWritesTheRenderedText) {
  const std::string common = "--model " + whisper().string() + " --tokenizer " + tokenizer().string() +
                             " --language en " + wav().string();
  const auto json = run(common + " --format json");
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  const auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc["language"], "en");
  EXPECT_DOUBLE_EQ(doc["duration"].get<double>(), 2.0);

  const fs::path output = home / "talk.srt";
  const auto srt = run(common + " --format srt --output " + output.string());
  ASSERT_EQ(srt.status, 0) << srt.err;
  EXPECT_EQ(srt.out, "wrote " + output.string() + "\n");
  // The file holds exactly what standard output shows without --output, less its newline.
  const auto printed = run(common + " --format srt");
  ASSERT_EQ(printed.status, 0);
  EXPECT_EQ(testkit::read_file(output) + "\n", printed.out);

  const auto text = run(common + " --format text");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, doc["text"].get<std::string>() + "\n");
}

// This machine's runtime has no GPU to share: on the default device two transcriptions run at
// once, whoever holds the claim of the serverless commands.
TEST_F(TranscribeCommand, TwoAtOnceOnTheDefaultDeviceBothRun) {
  // The serverless commands' port; held by this test or by someone else either way.
  auto held = tessel::server::claim::try_claim(51966);
  const std::string args = "--model " + whisper().string() + " --tokenizer " + tokenizer().string() +
                           " --language en --format text " + wav().string();
  auto first = std::async(std::launch::async, [&] { return run_on(args); });
  auto second = std::async(std::launch::async, [&] { return run_on(args); });
  const auto a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
}

}  // namespace

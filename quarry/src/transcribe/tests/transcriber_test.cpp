#include "quarry/transcribe/transcriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "fixtures.h"
#include "testkit/result_checks.h"

namespace quarry::transcribe {
namespace {

TEST(Transcript, OneLinePerSegmentWithTextStampedWithItsStart) {
  struct Case {
    int64_t start_cs;
    std::string line;
  } cases[] = {
      {99, "[00:00] hello"},                              // 0.99 s
      {(3600 + 2 * 60 + 5) * 100 + 50, "[62:05] hello"},  // 1 h 2 min 5.5 s
      {125 * 6000, "[125:00] hello"},
      {9 * 100, "[00:09] hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_line(c.start_cs, "hello"), c.line) << c.start_cs;

  const std::vector<Segment> segments = {
      {0, " And so my fellow Americans,"}, {250, "   "}, {310, " ask not\xE9 "}, {75 * 6000, "\tthe end\n"}};
  EXPECT_EQ(transcript_text(segments),
            "[00:00] And so my fellow Americans,\n[00:03] ask not\xEF\xBF\xBD\n[75:00] the end");
  EXPECT_EQ(transcript_text({}), "");
}

// A stand-in for the library over a recording whose samples are their own index: it hears the
// scripted lines that lie within what it is given, and a line cut by either end as a fragment.
struct ScriptedRecording {
  struct Line {
    int64_t start_cs, end_cs;
    std::string text;
  };
  std::vector<Line> lines;

  Result<std::vector<Segment>> run(std::span<const float> samples) const {
    const int64_t from = int64_t(samples.front()) * 100 / kSampleRate;
    const int64_t to = from + int64_t(samples.size()) * 100 / kSampleRate;
    std::vector<Segment> heard;
    for (const Line& line : lines) {
      if (line.end_cs <= from || line.start_cs >= to) continue;
      const bool whole = line.start_cs >= from && line.end_cs <= to;
      heard.push_back({std::max(line.start_cs, from) - from, whole ? line.text : line.text + " (cut)",
                       std::min(line.end_cs, to) - from});
    }
    return heard;
  }
};

std::vector<float> indexed_samples(size_t from, size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = float(from + i);
  return out;
}

// Lines across window ends, a long silence and a last short window: each line comes once, whole,
// at its place in the recording.
TEST(WindowStitcher, EveryLineComesOnceWholeAtItsTimeWhateverTheWindowEnds) {
  ScriptedRecording recording;
  for (int64_t at = 500; at < 30'000; at += 700) recording.lines.push_back({at, at + 500, "line " + std::to_string(at)});
  recording.lines.push_back({50'000, 51'000, "after the silence"});
  recording.lines.push_back({52'900, 53'300, "across the last end"});
  const size_t total = size_t(53'500) * kSampleRate / 100;  // 535 s: windows of 120 s, the last short
  WindowStitcher stitcher;
  const auto run = [&](std::span<const float> s) { return recording.run(s); };
  size_t runs = 0;
  for (size_t at = 0; at < total; at += kTranscribeWindowSamples) {
    const size_t n = std::min(kTranscribeWindowSamples, total - at);
    const auto window = indexed_samples(at, n);
    ASSERT_TRUE(stitcher.add(window, at + n == total, run).ok());
    ++runs;
  }
  EXPECT_EQ(runs, 5u);
  std::vector<std::string> heard, expected;
  for (const Segment& s : stitcher.segments())
    heard.push_back(std::to_string(s.start_cs) + "-" + std::to_string(s.end_cs) + " " + s.text);
  for (const auto& line : recording.lines)
    expected.push_back(std::to_string(line.start_cs) + "-" + std::to_string(line.end_cs) + " " + line.text);
  EXPECT_EQ(heard, expected);
}

// One model for the tests below, fetched through a local hub the way a first run fetches it.
class TranscriberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new testkit::TempDir("whisper-models");
    testkit::FakeHttpServer hub;
    const std::string bytes = testkit::read_file(fixtures::kTestModel);
    fixtures::publish_model(hub, "tiny", bytes, common::sha256_hex(bytes));
    Config config;
    config.transcription.whisper_model = "tiny";
    TranscriberOptions options;
    std::ostringstream progress;
    options.fetch.base_url = hub.base_url();
    options.fetch.progress = &progress;
    options.threads = 2;
    auto loaded = Transcriber::load(config, models_->path(), options);
    if (loaded.ok()) transcriber_ = new std::shared_ptr<Transcriber>(*loaded);
    else load_error_ = new std::string(loaded.error().display());
  }
  static void TearDownTestSuite() {
    delete transcriber_;
    delete load_error_;
    delete models_;
  }
  void SetUp() override { ASSERT_NE(transcriber_, nullptr) << *load_error_; }

  static Transcriber& transcriber() { return **transcriber_; }

  static testkit::TempDir* models_;
  static std::shared_ptr<Transcriber>* transcriber_;
  static std::string* load_error_;
};

testkit::TempDir* TranscriberTest::models_ = nullptr;
std::shared_ptr<Transcriber>* TranscriberTest::transcriber_ = nullptr;
std::string* TranscriberTest::load_error_ = nullptr;

// The test model's weights are not trained, so it recognises no words: its transcript is the
// one empty page of a recording without speech.
TEST_F(TranscriberTest, AFileBecomesOnePageAndBadMediaAnError) {
  auto pages = transcriber().transcribe(fixtures::kSpeech);
  ASSERT_TRUE(pages.ok()) << pages.error().display();
  EXPECT_EQ(*pages, std::vector<std::string>{""});

  testkit::TempDir dir;
  auto junk = dir.write("memo.wav", "RIFF but nothing after it");
  ASSERT_ERROR_AND_MOVE(error, transcriber().transcribe(junk, "Voice/memo.wav"));
  EXPECT_TRUE(error.display().starts_with("ffmpeg failed for Voice/memo.wav: ")) << error.display();
}

TEST(Transcriber, AFileThatIsNotAModelFailsToLoad) {
  testkit::TempDir dir;
  ASSERT_ERROR_AND_MOVE(error, Transcriber::open(dir.write("ggml-x.bin", std::string(1024, '\0'))));
  EXPECT_EQ(error.display(), "could not load the whisper model: invalid model data (bad magic)");
}

}  // namespace
}  // namespace quarry::transcribe

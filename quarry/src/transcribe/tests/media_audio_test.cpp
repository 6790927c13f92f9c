#include "quarry/transcribe/media_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "fixtures.h"
#include "testkit/result_checks.h"

namespace quarry::transcribe {
namespace {

using namespace std::chrono_literals;

// Sign changes per second of audio: twice the frequency of a pure tone.
double crossings_per_second(const std::vector<float>& samples) {
  size_t crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return static_cast<double>(crossings) * kSampleRate / static_cast<double>(samples.size());
}

TEST(DecodeAudio, ToneInEachContainerBecomesSixteenKilohertzMonoSamples) {
  testkit::TempDir dir;
  for (std::string name : {"tone.wav", "tone.mp3", "tone.mp4", "tone.m4a", "tone.mov", "tone.ogg", "tone.opus",
                           "tone.flac", "tone.webm", "tone.mkv"}) {
    auto tone = fixtures::make_tone(dir, name, 1.0);
    ASSERT_FALSE(tone.empty()) << "ffmpeg could not write " << name << " (./x setup installs ffmpeg)";
    auto samples = decode_audio(tone, tone);
    ASSERT_TRUE(samples.ok()) << samples.error().display();
    // Lossy codecs pad the start and end by a few frames.
    EXPECT_NEAR(static_cast<double>(samples->size()), kSampleRate, kSampleRate * 0.1) << name;
    EXPECT_NEAR(crossings_per_second(*samples), 880, 30) << name;
    float peak = 0;
    for (float s : *samples) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.05f) << name;
    EXPECT_LE(peak, 1.0f) << name;
  }
}

// A playlist named like a recording lists a segment outside the folder: neither the duration
// probe nor the decoder follows it, and the refusal says why.
TEST(DecodeAudio, APlaylistDisguisedAsMediaIsNotFollowedOutOfTheFolder) {
  testkit::TempDir outside, root;
  auto segment = fixtures::make_tone(outside, "secret.mp3", 3.0);
  ASSERT_FALSE(segment.empty()) << "ffmpeg could not write secret.mp3 (./x setup installs ffmpeg)";
  ASSERT_TRUE(decode_audio(segment, segment).ok());
  for (std::string reference : {"file://" + segment.string(), segment.string()}) {
    for (std::string name : {"memo.mp3", "memo.m4a"}) {
      auto playlist = root.write(name, "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + reference +
                                           "\n#EXT-X-ENDLIST\n");
      auto samples = decode_audio(playlist, "memo");
      ASSERT_FALSE(samples.ok()) << name << " decoded " << samples->size() << " samples of " << reference;
      EXPECT_EQ(samples.error().display(),
                "ffmpeg failed for memo: it is not an audio or video container quarry reads (a playlist, or another "
                "format that can refer to other files, is not followed)");
    }
  }
}

TEST(DecodeAudio, FailuresOfTheDecoderNameTheFile) {
  testkit::TempDir dir;
  auto media = dir.write("memo.m4a", "not really audio");
  const std::string probe_one_second = "echo 1.000000";
  struct Case {
    std::string ffmpeg;  // the fake program's script
    std::string message;
  } cases[] = {
      {"exit 0", "no audio stream in " + media.string()},
      {"printf 'abcdefgh'; echo '  broken header  ' >&2; exit 1", "ffmpeg failed for " + media.string() + ": broken header"},
      {"exec sleep 30", "ffmpeg failed for " + media.string() + ": it did not finish within 3 s"},
      {"exec cat /dev/zero", "ffmpeg failed for " + media.string() +
                                 ": it decoded more than 62 s of audio from a file that declares 1 s"},
  };
  for (const auto& c : cases) {
    testkit::TempDir bin;
    DecoderOptions options;
    options.ffmpeg = fixtures::write_script(bin, "ffmpeg", c.ffmpeg);
    fixtures::write_script(bin, "ffprobe", probe_one_second);
    options.time_floor = 300ms;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_ERROR_AND_MOVE(error, decode_audio(media, media, options));
    EXPECT_EQ(error.display(), c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.message;  // the hung decoder was ended
  }
}

TEST(DecodeAudio, RealDecoderRefusesAnUnreadableFileAndAMissingDecoderSaysHowToInstallIt) {
  testkit::TempDir dir;
  auto media = dir.write("memo.mp3", std::string(4096, 'x'));
  ASSERT_ERROR_AND_MOVE(unreadable, decode_audio(media, "shown/memo.mp3"));
  EXPECT_TRUE(unreadable.display().starts_with("ffmpeg failed for shown/memo.mp3: ")) << unreadable.display();

  DecoderOptions missing;
  missing.ffmpeg = dir / "no-such-ffmpeg";
  ASSERT_ERROR_AND_MOVE(error, decode_audio(media, media, missing));
  EXPECT_EQ(error.display(), "could not run ffmpeg — install it with `sudo apt install ffmpeg`: No such file or directory");
}

TEST(DecodeAudio, LimitsFollowTheDeclaredDuration) {
  struct Case {
    std::optional<double> declared;
    double max_seconds;
    std::chrono::milliseconds time_limit;
  } cases[] = {
      {1.0, 62, 120s + 3100ms},
      {3600.0, 7260, 120s + 363s},
      {std::nullopt, kMaxAudioSeconds, 120s + 1800s},
      {50 * 3600.0, kMaxAudioSeconds, 120s + 1800s},
  };
  for (const auto& c : cases) {
    auto limits = decode_limits(c.declared, 120s);
    EXPECT_EQ(limits.max_seconds, c.max_seconds) << c.declared.value_or(-1);
    EXPECT_EQ(limits.time_limit, c.time_limit) << c.declared.value_or(-1);
  }
}

}  // namespace
}  // namespace quarry::transcribe

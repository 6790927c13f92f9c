/*
 * Checks that decode_audio and decode_audio_windows turn media files into 16 kHz mono floats, and
 * that they refuse files which lie, hang or point elsewhere. Some tests run the installed ffmpeg
 * on generated tones or handmade files. Others put shell scripts in place of ffmpeg and ffprobe,
 * so that a declared duration and a decoder's output can be set independently. Exact error texts
 * are compared in most of the refusals, so rewording a message means changing it here as well.
 */
#include "quarry/transcribe/media_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <span>
#include <vector>

#include "fixtures.h"
#include "testkit/result_checks.h"

namespace quarry::transcribe {
namespace {

using namespace std::chrono_literals;

// Sign changes per second of audio: twice the frequency of a pure tone.
double crossings_per_second(const std::vector<float>& samples) {
  // An empty vector gives 0 / 0, a NaN, which EXPECT_NEAR does not accept, so a decode to nothing
  // cannot pass as a tone.
  size_t crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return static_cast<double>(crossings) * kSampleRate / static_cast<double>(samples.size());
}

// The source is 44.1 kHz stereo, so a correct result needs both resampling and mixing down. The
// file extension makes ffmpeg choose the container and codec.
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
    // A 440 Hz tone changes sign 880 times a second. Samples left at 44.1 kHz would measure about
    // 880 * 16000 / 44100 = 319, so this catches a wrong rate.
    EXPECT_NEAR(crossings_per_second(*samples), 880, 30) << name;
    float peak = 0;
    for (float s : *samples) peak = std::max(peak, std::fabs(s));
    // The lower bound rules out silence, the upper one samples that were not scaled to the range
    // from -1 to 1.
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
  // Shows that the segment decodes when named directly; otherwise the refusals below could come
  // from a bad segment.
  ASSERT_TRUE(decode_audio(segment, segment).ok());
  // The segment is named once as a file URL and once as a bare absolute path, since the two could
  // be resolved differently.
  for (std::string reference : {"file://" + segment.string(), segment.string()}) {
    for (std::string name : {"memo.mp3", "memo.m4a"}) {
      auto playlist = root.write(name, "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + reference +
                                           "\n#EXT-X-ENDLIST\n");
      // The second argument is the name used in messages, which is why the expected text says
      // "memo" and not the playlist's path.
      auto samples = decode_audio(playlist, "memo");
      ASSERT_FALSE(samples.ok()) << name << " decoded " << samples->size() << " samples of " << reference;
      EXPECT_EQ(samples.error().display(),
                "ffmpeg failed for memo: it is not an audio or video container quarry reads (a playlist, or another "
                "format that can refer to other files, is not followed)");
    }
  }
}

// The cases are a decoder that writes nothing, one that fails after writing some bytes, one that
// hangs and one that does not stop writing. In the second, the exit status outweighs the output
// already received, and its error text is trimmed before it is shown.
TEST(DecodeAudio, FailuresOfTheDecoderNameTheFile) {
  testkit::TempDir dir;
  auto media = dir.write("memo.m4a", "not really audio");
  const std::string probe_one_second = "echo codec_type=audio; echo sample_rate=44100; echo duration=1.000000";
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
    // The options name just ffmpeg; the fake ffprobe lies beside it under its usual name, and the
    // declared 1 s in the last message comes from it.
    fixtures::write_script(bin, "ffprobe", probe_one_second);
    // For a declared 1 s the decode may yield 62 s of audio and take the floor plus 3.1 s. A floor
    // of 300 ms makes that 3.4 s, shown as 3 s; the 120 s floor would hold the test up for two
    // minutes.
    options.time_floor = 300ms;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_ERROR_AND_MOVE(error, decode_audio(media, media, options));
    EXPECT_EQ(error.display(), c.message);
    // Well under the 30 s the fake decoder sleeps, so waiting for it to finish by itself would be
    // noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.message;  // the hung decoder was ended
  }
}

// What the container declares is held against the decode: too long or too slow a stream is
// refused before the decoder starts, and a decode far shorter than declared after it ends.
TEST(DecodeAudio, WhatAFileDeclaresIsHeldAgainstWhatItDecodesTo) {
  testkit::TempDir dir;
  // The content is irrelevant, because both programs that would read it are scripts.
  auto media = dir.write("memo.wav", "a header that lies");
  struct Case {
    std::string probe;   // what the fake ffprobe prints
    std::string ffmpeg;  // the fake decoder's script
    std::string message;
    // False where the declaration alone is enough to refuse the file. The third case has to decode
    // first: 64,000 bytes are 16,000 floats, or 1 s, against 600 s declared. The fourth declares
    // no duration, so there is nothing to compare and the same second is accepted.
    bool decoder_runs;
  } cases[] = {
      {"echo codec_type=audio; echo sample_rate=1; echo duration=48000.000000", "head -c 64000 /dev/zero",
       media.string() + " declares 48000 s of audio, more than the 36000 s quarry transcribes", false},
      {"echo codec_type=video; echo codec_type=audio; echo sample_rate=1; echo duration=3000.0",
       "head -c 64000 /dev/zero",
       media.string() + " declares audio sampled at 1 Hz, too slow to carry speech (quarry transcribes 4000 Hz and faster)",
       false},
      {"echo codec_type=audio; echo sample_rate=8000; echo duration=600.0", "head -c 64000 /dev/zero",
       "ffmpeg failed for " + media.string() + ": it decoded only 1 s of audio from a file that declares 600 s", true},
      {"echo codec_type=audio; echo sample_rate=8000; echo duration=N/A", "head -c 64000 /dev/zero", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    testkit::TempDir bin;
    DecoderOptions options;
    const auto ran = bin / "ffmpeg-ran";
    // The script leaves a marker file before doing anything else, so the marker tells whether the
    // decoder was started, whatever became of it.
    options.ffmpeg = fixtures::write_script(bin, "ffmpeg", "touch '" + ran.string() + "'; " + c.ffmpeg);
    fixtures::write_script(bin, "ffprobe", c.probe);
    auto decoded = decode_audio(media, media, options);
    EXPECT_EQ(std::filesystem::exists(ran), c.decoder_runs);
    if (c.message.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().display();
      EXPECT_EQ(decoded->size(), size_t(kSampleRate));
      continue;
    }
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().display(), c.message);
  }
}

// A 96 KB WAV whose header says 1 Hz declares 13 hours, which ffmpeg would resample into 3 GB
// of samples: it is refused from its header, and so is one short enough to pass the length.
TEST(DecodeAudio, AWavHeaderOfOneHertzIsRefusedBeforeItIsDecoded) {
  testkit::TempDir dir;
  // At 2 bytes a sample and 1 sample a second, 96,000 bytes declare 48,000 s, over the 36,000 s
  // limit. 20,000 bytes declare 10,000 s, which passes the length and leaves the sample rate to
  // refuse it.
  for (const size_t data_bytes : {size_t(96'000), size_t(20'000)}) {
    std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
    // Appends the low byte first, as WAV headers need: le(16, 4) writes 16, 0, 0, 0.
    const auto le = [&](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) wav.push_back(char((v >> (8 * i)) & 0xFF));
    };
    le(16, 4);
    le(1, 2);  // PCM
    le(1, 2);  // mono
    le(1, 4);  // samples per second
    le(2, 4);  // bytes per second
    le(2, 2);  // block
    le(16, 2);  // bits
    wav += "data";
    le(uint32_t(data_bytes), 4);
    wav += std::string(data_bytes, '\x11');
    const auto file = dir.write("lying.wav", wav);
    // Collects the size of each window handed to the sink; it must stay empty, which shows that
    // the refusal came before any samples were delivered.
    std::vector<size_t> windows;
    auto decoded = decode_audio_windows(file, "Voice/lying.wav", kSampleRate, [&](std::span<const float> w) {
      windows.push_back(w.size());
      return Result<void>();
    });
    ASSERT_FALSE(decoded.ok()) << data_bytes << " bytes decoded to " << *decoded << " samples";
    EXPECT_TRUE(windows.empty());
    const std::string expected = data_bytes == 96'000
                                     ? "Voice/lying.wav declares 48000 s of audio, more than the 36000 s quarry transcribes"
                                     : "Voice/lying.wav declares audio sampled at 1 Hz, too slow to carry speech (quarry "
                                       "transcribes 4000 Hz and faster)";
    EXPECT_EQ(decoded.error().display(), expected);
  }
}

// The samples come a window at a time and add up to the whole decode; a sink's error ends the
// decode and is its error.
TEST(DecodeAudio, SamplesArriveInWindowsThatAddUpToTheWholeDecode) {
  testkit::TempDir dir;
  auto tone = fixtures::make_tone(dir, "tone.flac", 3.0);
  ASSERT_FALSE(tone.empty()) << "ffmpeg could not write tone.flac (./x setup installs ffmpeg)";
  auto whole = decode_audio(tone, tone);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  std::vector<float> joined;
  std::vector<size_t> sizes;
  // The returned count is the total number of samples, not of windows, and is compared with the
  // size of the whole decode.
  auto count = decode_audio_windows(tone, tone, 10'000, [&](std::span<const float> w) {
    sizes.push_back(w.size());
    joined.insert(joined.end(), w.begin(), w.end());
    return Result<void>();
  });
  ASSERT_TRUE(count.ok()) << count.error().display();
  EXPECT_EQ(*count, whole->size());
  EXPECT_EQ(joined, *whole);
  // Rounds up, because the last window may be short: 48,000 samples make (48,000 + 9,999) / 10,000
  // = 5 windows.
  ASSERT_EQ(sizes.size(), (whole->size() + 9'999) / 10'000);
  // The last window is left out as it may be partial. Writing i + 1 < size() avoids the wrap that
  // size() - 1 has on an empty vector.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 10'000u) << i;

  int calls = 0;
  auto stopped = decode_audio_windows(tone, tone, 10'000, [&](std::span<const float>) -> Result<void> {
    ++calls;
    return common::fail(Error("the transcriber gave up"));
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().display(), "the transcriber gave up");
  // One call means that no further window was delivered after the sink returned its error.
  EXPECT_EQ(calls, 1);
}

TEST(DecodeAudio, RealDecoderRefusesAnUnreadableFileAndAMissingDecoderSaysHowToInstallIt) {
  testkit::TempDir dir;
  auto media = dir.write("memo.mp3", std::string(4096, 'x'));
  ASSERT_ERROR_AND_MOVE(unreadable, decode_audio(media, "shown/memo.mp3"));
  // Just the prefix is compared, because what follows is ffmpeg's own wording and can differ
  // between releases.
  EXPECT_TRUE(unreadable.display().starts_with("ffmpeg failed for shown/memo.mp3: ")) << unreadable.display();

  DecoderOptions missing;
  // A path inside the temporary folder that was not created, so the start fails the same way
  // whether or not ffmpeg is installed.
  missing.ffmpeg = dir / "no-such-ffmpeg";
  ASSERT_ERROR_AND_MOVE(error, decode_audio(media, media, missing));
  EXPECT_EQ(error.display(), "could not run ffmpeg — install it with `sudo apt install ffmpeg`: No such file or directory");
}

// The cases fit twice the declared length plus 60 s, capped at kMaxAudioSeconds, and a time limit
// of the floor plus a twentieth of that. For 3600 s this gives 7260 s of audio and 120 + 363 s. A
// missing duration gets the cap, and so does one of 50 hours.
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
    // In a failure message, -1 stands for the case without a declared duration.
    EXPECT_EQ(limits.max_seconds, c.max_seconds) << c.declared.value_or(-1);
    EXPECT_EQ(limits.time_limit, c.time_limit) << c.declared.value_or(-1);
  }
}

}  // namespace
}  // namespace quarry::transcribe

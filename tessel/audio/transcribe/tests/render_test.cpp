/*
 * Compares whole strings from render in its four formats and from subtitle_time, so a changed
 * separator, blank line or digit fails here, including for empty transcripts, NaN times and times
 * that round up into the next minute.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessel/audio/render.h"

namespace tessel::audio {
namespace {

TEST(Render, EveryFormatOfOneSegment) {
  const Transcription t{"Hello.", {{"Hello.", 0.0f, 2.5f}}, "en", 2.5f};
  struct Case {
    TranscriptFormat format;
    std::string text;
  };
  const Case cases[] = {
      {TranscriptFormat::Txt, "Hello."},
      {TranscriptFormat::Srt, "1\n00:00:00,000 --> 00:00:02,500\nHello.\n\n"},
      {TranscriptFormat::Vtt, "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nHello.\n\n"},
      {TranscriptFormat::Json,
       R"({"text":"Hello.","language":"en","duration":2.5,"segments":[{"id":0,"start":0.0,"end":2.5,"text":"Hello."}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(t, c.format), c.text);
}

TEST(Render, NoSegmentsAndTextThatNeedsEscaping) {
  const Transcription empty{"", {}, "en", 0.0f};
  EXPECT_EQ(render(empty, TranscriptFormat::Txt), "");
  EXPECT_EQ(render(empty, TranscriptFormat::Srt), "");
  EXPECT_EQ(render(empty, TranscriptFormat::Vtt), "WEBVTT\n\n");
  EXPECT_EQ(render(empty, TranscriptFormat::Json), R"({"text":"","language":"en","duration":0.0,"segments":[]})");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each odd value covers one rule. 0.1f prints as the double it widens to, 0.10000000149011612.
  // The NaN start becomes null in JSON, which has no NaN, and 00:00:00,000 in SRT. The newline is
  // escaped in JSON but splits the SRT cue over two lines.
  const Transcription odd{"a \"b\"", {{"one\ntwo", 0.1f, 1.0f}, {"x", nan, 3.0f}}, "de", 0.1f};
  EXPECT_EQ(render(odd, TranscriptFormat::Json),
            R"({"text":"a \"b\"","language":"de","duration":0.10000000149011612,"segments":[)"
            R"({"id":0,"start":0.10000000149011612,"end":1.0,"text":"one\ntwo"},)"
            R"({"id":1,"start":null,"end":3.0,"text":"x"}]})");
  EXPECT_EQ(render(odd, TranscriptFormat::Srt),
            "1\n00:00:00,100 --> 00:00:01,000\none\ntwo\n\n2\n00:00:00,000 --> 00:00:03,000\nx\n\n");
}

TEST(SubtitleTime, RoundsHalfAwayAndKeepsLongHours) {
  struct Case {
    float seconds;
    char separator;
    const char* text;
  };
  // 0.0025 s is 2.5 ms and must give 003, where rounding half to even would give 002. 59.9996 s
  // rounds to 60000 ms and has to carry into the minutes, not print 60 seconds. Negative times
  // clamp to zero, and hours grow past two digits.
  const Case cases[] = {
      {3661.5f, ',', "01:01:01,500"}, {3661.5f, '.', "01:01:01.500"}, {-1.0f, ',', "00:00:00,000"},
      {0.0005f, ',', "00:00:00,001"}, {0.0025f, ',', "00:00:00,003"}, {360000.0f, '.', "100:00:00.000"},
      {59.9996f, ',', "00:01:00,000"},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitle_time(c.seconds, c.separator), c.text) << c.seconds;
}

}  // namespace
}  // namespace tessel::audio

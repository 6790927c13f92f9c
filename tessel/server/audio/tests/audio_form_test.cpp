/*
 * Checks how read_audio_form turns parsed multipart parts into a form, without a server or a
 * model. The tests build the parts by hand and cover defaults, repeated and unknown fields, the
 * values each field takes, and the file itself. Error texts are compared whole, so a changed
 * wording in the form reader has to be changed here too.
 */
#include <gtest/gtest.h>

#include "tessel/server/audio/audio_form.h"

namespace tessel::server::audio {
namespace {

// Puts a small non-empty file first, so that a test of another field does not fail on the missing
// file. The four bytes are enough because reading the form does not decode the audio.
std::vector<FormPart> with_file(std::vector<FormPart> parts) {
  parts.insert(parts.begin(), FormPart{"file", "a.wav", "RIFF"});
  return parts;
}

// The second "model" wins over the first, while the unknown "colour" and the part without a name
// are passed over without an error.
TEST(AudioForm, DefaultsAndTheLastOfRepeatedParts) {
  auto form = read_audio_form(with_file({{"model", {}, "first"},
                                         {"prompt", {}, "Tessel, quarry."},
                                         {"colour", {}, "blue"},
                                         {std::nullopt, {}, "unnamed"},
                                         {"model", {}, "second"}}));
  // An ASSERT, because the form may be read only when the result holds one.
  ASSERT_TRUE(form.ok()) << form.error();
  EXPECT_EQ(form->file, "RIFF");
  EXPECT_EQ(form->model, "second");
  EXPECT_EQ(form->language, "auto");
  EXPECT_EQ(form->response_format, AudioResponseFormat::Json);
  EXPECT_EQ(form->temperature, 0.0f);
  EXPECT_EQ(form->prompt, "Tessel, quarry.");
  EXPECT_FALSE(form->stream);
  EXPECT_FALSE(form->word_timestamps);
  // With nothing but a file, the model name falls back to its default.
  auto bare = read_audio_form(with_file({}));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->model, "whisper-large-v3");
}

TEST(AudioForm, FieldRules) {
  // These tails begin with the quote that closes the echoed value. "unknown language code 'EN"
  // plus this tail gives the full message.
  const std::string kLanguage =
      "'; pass 'auto' for language detection, or see Whisper language table for supported codes";
  // Has no closing quote, because a temperature that parses is echoed bare. "1.5", "inf" and "NaN"
  // parse and fail on the range; "abc" and " 0.5" do not parse and get the text below.
  const std::string kRange = " is out of range; must be a finite float in [0.0, 1.0]";
  const std::string kInvalid = "'; must be a finite float in [0.0, 1.0]";
  const std::string kFormat = "'; must be one of: json, text, verbose_json, srt, vtt";
  // Stands where the rest of a long value was cut off, just before the closing quote.
  const std::string kCut = "\xE2\x80\xA6";
  struct Case {
    std::string field, value;
    std::string error;  // empty: accepted
  };
  // Matching is exact: capitals, full language names and leading spaces are refused. In the
  // temperature case with 63 letters and a two-byte character, that character fills bytes 64 and
  // 65. A cut at 64 would split it, so only the 63 letters are quoted.
  const Case cases[] = {
      {"language", "", ""},
      {"language", "auto", ""},
      {"language", "en", ""},
      {"language", "de", ""},
      {"language", "EN", "unknown language code 'EN" + kLanguage},
      {"language", "english", "unknown language code 'english" + kLanguage},
      {"language", " en", "unknown language code ' en" + kLanguage},
      {"temperature", "0", ""},
      {"temperature", "1", ""},
      {"temperature", "0.7", ""},
      {"temperature", "-0", ""},
      {"temperature", "1.5", "temperature 1.5" + kRange},
      {"temperature", "-0.1", "temperature -0.1" + kRange},
      {"temperature", "inf", "temperature inf" + kRange},
      {"temperature", "NaN", "temperature NaN" + kRange},
      {"temperature", "abc", "invalid temperature 'abc" + kInvalid},
      {"temperature", " 0.5", "invalid temperature ' 0.5" + kInvalid},
      {"temperature", "", "invalid temperature '" + kInvalid},
      {"response_format", "verbose_json", ""},
      {"response_format", "JSON", "unsupported response_format 'JSON" + kFormat},
      {"response_format", "txt", "unsupported response_format 'txt" + kFormat},
      {"stream", "true", ""},
      {"stream", "false", ""},
      {"stream", "yes", "invalid stream 'yes'; must be true or false"},
      {"timestamp_granularities[]", "segment", ""},
      {"timestamp_granularities[]", "word", ""},
      {"timestamp_granularities[]", "char", "unsupported timestamp_granularities value 'char'; must be one of: segment, word"},
      // A long value is quoted by its first 64 bytes, cut between characters.
      {"language", std::string(5000, 'x'), "unknown language code '" + std::string(64, 'x') + kCut + kLanguage},
      {"temperature", std::string(63, 'x') + "\xC3\xA9" + std::string(100, 'x'),
       "invalid temperature '" + std::string(63, 'x') + kCut + kInvalid},
      {"response_format", std::string(300, 'f'), "unsupported response_format '" + std::string(64, 'f') + kCut + kFormat},
      {"stream", std::string(300, 's'), "invalid stream '" + std::string(64, 's') + kCut + "'; must be true or false"},
      {"timestamp_granularities[]", std::string(300, 'g'),
       "unsupported timestamp_granularities value '" + std::string(64, 'g') + kCut + "'; must be one of: segment, word"},
  };
  for (const Case& c : cases) {
    // Names the failing case, with its value cut to 80 bytes so that the 5000-byte one does not
    // flood the output.
    SCOPED_TRACE(c.field + "=" + c.value.substr(0, 80));
    auto form = read_audio_form(with_file({{c.field, {}, c.value}}));
    if (c.error.empty()) {
      EXPECT_TRUE(form.ok()) << form.error();
    } else {
      ASSERT_FALSE(form.ok());
      EXPECT_EQ(form.error(), c.error);
    }
  }
  // The table checks only whether a value is accepted; these lines check that it arrives in the
  // form.
  auto de = read_audio_form(with_file({{"language", {}, "de"}, {"temperature", {}, "0.7"}}));
  ASSERT_TRUE(de.ok());
  EXPECT_EQ(de->language, "de");
  EXPECT_EQ(de->temperature, 0.7f);
  // An empty language counts as not given and becomes "auto".
  EXPECT_EQ(read_audio_form(with_file({{"language", {}, ""}}))->language, "auto");
  // The form reader accepts streaming and word timings and just notes them. Refusing them is the
  // work of handle_audio, which reads these two flags.
  auto asked = read_audio_form(with_file({{"stream", {}, "true"},
                                          {"timestamp_granularities[]", {}, "segment"},
                                          {"timestamp_granularities[]", {}, "word"}}));
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_TRUE(asked->stream);
  EXPECT_TRUE(asked->word_timestamps);
}

// A form without a file part and a form with an empty file get different messages.
TEST(AudioForm, TheFileIsRequiredAndNotEmpty) {
  EXPECT_EQ(read_audio_form(std::vector<FormPart>{{"model", {}, "m"}}).error(), "missing required field: file");
  EXPECT_EQ(read_audio_form(std::vector<FormPart>{{"file", "a.wav", ""}}).error(), "audio file is empty");
  // A later empty file replaces an earlier one.
  EXPECT_EQ(read_audio_form(std::vector<FormPart>{{"file", {}, "RIFF"}, {"file", {}, ""}}).error(),
            "audio file is empty");
}

}  // namespace
}  // namespace tessel::server::audio

// quarry's own BERT encoder on the published all-MiniLM-L6-v2 weights against the model's ONNX
// export run by ONNX Runtime with the Hugging Face tokenizers library: the same token ids, and
// sentence vectors that point the same way.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "quarry/bert/download.h"
#include "quarry/bert/sentence_encoder.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace quarry::bert {
namespace {

// Serves both as the repository name on the hub and as the folder path below the shared cache.
constexpr const char* kRepo = "sentence-transformers/all-MiniLM-L6-v2";
constexpr const char* kOnnxRepo = "Xenova/all-MiniLM-L6-v2";

// Each sentence has thirteen words and a full stop, so 120 of them give at least 1680 tokens.
std::string long_text() {
  std::string text;
  for (int i = 0; i < 120; ++i)
    text += "Paragraph " + std::to_string(i) + " of the manual explains how the pump is primed and bled. ";
  return text;  // far beyond 512 tokens: both sides cut it there
}

// Starts with tokenizer edge cases such as the empty string, case variants, accents, other
// scripts, control characters and odd spacing, goes on to mostly ordinary sentences and ends with
// the text that must be truncated. New entries have to be valid UTF-8, because the JSON dump in
// the test throws on anything else.
std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "",
      "Hello world!",
      "hello world",
      "HELLO WORLD",
      "The quick brown fox jumps over the lazy dog.",
      "A man is playing a guitar on the street corner.",
      "How do I reset the router to its factory settings?",
      "Instructions for renewing a passport by mail.",
      "The boiler's pressure gauge reads 1.5 bar; top it up when it drops below 1.",
      "ls -la /usr/share/doc | grep -i copyright",
      "int main(int argc, char** argv) { return argc > 1 ? 0 : 1; }",
      "Email me at someone@example.com or call +1 (555) 010-2030.",
      "Café, naïve, résumé, jalapeño, Zürich, Ångström",
      "Ελληνικά κείμενα και ρωσικий текст вместе",
      "東京は日本の首都です。北京是中国的首都。",
      "한국어 문장도 들어 있습니다",
      "Emoji 🙂🚀 and symbols ©®™ ± × ÷",
      "tabs\tand\nnew lines\r\nand   many    spaces",
      "Control\x01characters\x07in\x1btext",
      "Soft\xC2\xADhyphen and zero\xE2\x80\x8Bwidth space",
      "unbelievably antidisestablishmentarianism pneumonoultramicroscopicsilicovolcanoconiosis",
      "3.14159 2,718 1e-9 0x1F 100% $20 €15 ¥300",
      "Don't won't can't shouldn't y'all",
      "((nested [brackets] {and} <angles>))",
      "----====****####",
      "The meeting was moved from Tuesday to Thursday afternoon.",
      "Tomatoes need full sun and regular watering to ripen.",
      "Bake the bread at 220 degrees for thirty minutes.",
      "The invoice is due within thirty days of receipt.",
      "Children should wear helmets when riding bicycles.",
      "Quantum entanglement links the states of two particles.",
      "The library opens at nine and closes at six on weekdays.",
      "She sold seashells by the seashore.",
      "Refund requests must include the original receipt.",
      "The train to Edinburgh leaves from platform four.",
      "Photosynthesis converts light energy into chemical energy.",
      "Please remember to water the plants while I'm away.",
      "The annual report shows revenue grew by twelve percent.",
      "Update the firmware before pairing the new device.",
      "A warm front brings light rain and rising temperatures.",
      "Our cat refuses to eat anything but salmon.",
      "The museum's new exhibit features medieval armour.",
      "Turn off the water supply before replacing the tap washer.",
      "Insurance covers accidental damage but not wear and tear.",
      "The recipe calls for two eggs, flour, sugar and butter.",
      "Parking is free after six in the evening.",
      "The patient was advised to rest and drink fluids.",
      "Mount Everest is the highest mountain above sea level.",
      "what is the capital of france",
      "a",
      long_text(),
  };
  return out;
}

TEST(RealModelEmbeddings, TheEncoderAgreesWithOnnxRuntimeOnThePublishedWeights) {
  // Both repositories are needed: the weights for our encoder come from one and the ONNX export
  // from the other.
  if (!testkit::hub_serves(kRepo, "model.safetensors") || !testkit::hub_serves(kOnnxRepo, "onnx/model.onnx"))
    TESTKIT_SKIP_OR_FAIL("the model hub at " + testkit::hub_endpoint() + " does not serve " + kRepo + " and " +
                         kOnnxRepo);
  const auto python = testkit::reference_python();
  if (!python) TESTKIT_SKIP_OR_FAIL("the reference environment of ./x setup is not built");

  // quarry's own download code fills the shared cache once.
  const std::filesystem::path folder = testkit::model_cache_dir() / kRepo;
  std::ostringstream progress;
  DownloadOptions download;
  // Progress goes into a string so that it does not mix with the test output.
  download.progress = &progress;
  // The lookup result is dereferenced unchecked, so the name has to stay one of the supported
  // models.
  auto fetched = download_model(folder, *find_model("all-MiniLM-L6-v2"), download);
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  auto encoder = SentenceEncoder::open(folder, "all-MiniLM-L6-v2", {.threads = 4});
  ASSERT_TRUE(encoder.ok()) << encoder.error().display();

  // One list feeds both sides, and results are matched by index alone.
  const std::vector<std::string> inputs = texts();
  testkit::TempDir dir;
  dir.write("texts.json", nlohmann::json(inputs).dump());
  // The arguments are the cache root, the input file and the output file, in that order. They are
  // quoted so that spaces in paths survive the shell. REFERENCE_SCRIPT is joined to its neighbours
  // by the compiler, so it must be defined as a string literal.
  const auto run = testkit::run_command("'" + python->string() + "' '" REFERENCE_SCRIPT "' '" +
                                        testkit::model_cache_dir().string() + "' '" + (dir / "texts.json").string() +
                                        "' '" + (dir / "reference.json").string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto reference = nlohmann::json::parse(testkit::read_file(dir / "reference.json"));
  // Checked before the loop, which indexes the reference by the position of each text.
  ASSERT_EQ(reference["vectors"].size(), inputs.size());

  const auto ours = encoder->encode(inputs, /*is_query=*/false);
  ASSERT_EQ(ours.size(), inputs.size());
  // Starts above any possible cosine, so the first text always replaces it.
  double worst = 2;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "text " << i << ": " << inputs[i].substr(0, 60));
    const auto ids = encoder->tokenizer().encode(inputs[i], encoder->max_tokens());
    // The ids must match exactly: one different token would give the two networks different inputs
    // and make the vector comparison meaningless.
    EXPECT_EQ(ids, reference["ids"][i].get<std::vector<int32_t>>());
    const auto theirs = reference["vectors"][i].get<std::vector<double>>();
    ASSERT_EQ(ours[i].size(), theirs.size());
    double dot = 0, norm_ours = 0, norm_theirs = 0;
    for (size_t k = 0; k < theirs.size(); ++k) {
      // Widened to double before multiplying, so float rounding does not build up in the sums.
      dot += double(ours[i][k]) * theirs[k];
      norm_ours += double(ours[i][k]) * ours[i][k];
      norm_theirs += theirs[k] * theirs[k];
    }
    EXPECT_NEAR(norm_ours, 1.0, 1e-4);
    // Dividing by both lengths means the reference vectors need not be normalised. For (0.6, 0.8)
    // and (3, 4) the dot product is 5 and the squared lengths are 1 and 25, so the cosine is 1.
    const double cosine = dot / std::sqrt(norm_ours * norm_theirs);
    // A cosine of 0.999 allows an angle of about 2.6 degrees.
    EXPECT_GE(cosine, 0.999);
    if (!(cosine >= worst)) worst = cosine;
  }
  // Prints the distance from 1 because three digits would round the cosine itself to 1: a value of
  // 0.99996 shows as 1 - 4e-05.
  std::cout << "lowest cosine over " << inputs.size() << " texts: 1 - " << std::setprecision(3) << 1 - worst << "\n";
}

}  // namespace
}  // namespace quarry::bert

// The affine forms fetch_model writes, on a small folder of random weights: searched forms load
// in tessel and give the logits of their own codes decoded by hand, with less error than the
// min/max grid, and a form an older writer left in the cache is written again, once.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/affine_least_squares.h"
#include "common/half.h"
#include "common/read_file.h"
#include "folder_tensors.h"
#include "published_model.h"
#include "tessel/models/dense/model.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/affine_quant.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

testkit::ModelFolder random_bf16_folder(const fs::path& dir) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.dtype = testkit::WeightDtype::BF16;
  return testkit::write_model_folder(dir, recipe);
}

std::vector<float> bf16_floats(const common::safetensors::TensorView& t) {
  std::vector<float> out(t.data.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = common::bf16_to_f32(uint16_t(t.data[2 * i] | t.data[2 * i + 1] << 8));
  return out;
}

// `source` with every matrix replaced by what the form's codes, scales and biases decode to.
testkit::ModelFolder decoded_by_hand(const testkit::ModelFolder& source, const fs::path& form, uint32_t bits,
                                     uint32_t group_size) {
  const peer::FolderTensors tensors(form);
  testkit::ModelFolder out = source;
  for (testkit::BuiltTensor& t : out.tensors) {
    const std::string stem = t.name.substr(0, t.name.size() - 7);
    if (!tensors.has(stem + ".scales")) continue;
    const auto& packed = tensors.all().at(t.name);
    EXPECT_TRUE(packed.dtype == common::safetensors::Dtype::U32) << t.name;
    const size_t rows = t.shape[0], cols = t.shape[1];
    std::vector<uint32_t> words(packed.data.size() / 4);
    std::memcpy(words.data(), packed.data.data(), packed.data.size());
    const std::vector<uint8_t> codes = testkit::unpack_codes(words, rows, cols, bits);
    const std::vector<float> scales = bf16_floats(tensors.all().at(stem + ".scales"));
    const std::vector<float> biases = bf16_floats(tensors.all().at(stem + ".biases"));
    for (size_t i = 0; i < rows * cols; ++i) {
      const size_t g = i / group_size;
      t.values[i] = biases[g] + float(codes[i]) * scales[g];
    }
  }
  return out;
}

double squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
  return sum;
}

TEST(AffineForm, LoadsAndGivesTheLogitsOfItsCodesDecodedByHand) {
  struct Case {
    uint32_t bits, group_size;
  };
  for (const Case c : {Case{4, 32}, Case{4, 64}, Case{8, 64}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, groups of " + std::to_string(c.group_size));
    testkit::TempDir tmp;
    const testkit::ModelFolder source = random_bf16_folder(tmp / "bf16");
    const fs::path form = tmp / "form";
    real_model::write_affine(source.dir, form, c.bits, c.group_size, true);
    const testkit::ModelFolder decoded = decoded_by_hand(source, form, c.bits, c.group_size);

    // Every matrix holds less error than the min/max grid gives it.
    size_t matrices = 0;
    for (size_t i = 0; i < source.tensors.size(); ++i) {
      const testkit::BuiltTensor& t = source.tensors[i];
      if (decoded.tensors[i].values == t.values) continue;
      ++matrices;
      const testkit::AffineQuantized plain =
          testkit::quantize_affine(t.values, t.shape[0], t.shape[1], c.bits, c.group_size);
      std::vector<float> plain_values(t.values.size());
      for (size_t j = 0; j < t.values.size(); ++j) {
        const size_t g = j / c.group_size;
        plain_values[j] = common::affine::bf16_stored(plain.biases[g]) + float(plain.codes[j]) * common::affine::bf16_stored(plain.scales[g]);
      }
      const double fitted = squared_distance(decoded.tensors[i].values, t.values);
      const double min_max = squared_distance(plain_values, t.values);
      ASSERT_FALSE(std::isnan(fitted) || std::isnan(min_max)) << t.name;
      EXPECT_LT(fitted, min_max) << t.name;
    }
    EXPECT_GE(matrices, 8u);  // the token table and every projection

    auto model = tessel::models::dense::load_from_path(form);
    ASSERT_TRUE(model.ok()) << model.error().display();
    const std::vector<uint32_t> ids = {1, 7, 42, 3, 19};
    auto logits = model->forward_seq_with_cache(ids, nullptr, tessel::mlx::Device::Cpu);
    ASSERT_TRUE(logits.ok()) << logits.error().display();
    reference::Options opt;
    opt.qk_norm = false;
    opt.round_norms_bf16 = false;
    // Measured 0.3% of the largest logit (tessel's activations are bf16); at 4 bits the weights
    // before quantization give 5%.
    logit_checks::expect_close(logit_checks::host_floats(*logits), reference::last_logits(decoded, ids, opt), 1e-2f);
  }
}

std::string text_of(const fs::path& file) {
  auto text = common::read_whole_file(file);
  EXPECT_TRUE(text.ok()) << file;
  return text.ok() ? *text : "";
}

// The cache a user already has holds affine4-g32 forms of the min/max grid, with no writer's
// mark: those are written again, as is one whose mark names another fit; the forms whose grid
// did not change (affine4, affine8) are left alone, and so is a form the current writer wrote.
TEST(AffineForm, AnOlderWritersFormIsWrittenAgainOnce) {
  testkit::TempDir tmp;
  const char* before = std::getenv("BRAMBLE_MODEL_CACHE");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("BRAMBLE_MODEL_CACHE", (tmp / "cache").c_str(), 1);
  const testkit::ModelFolder downloaded = random_bf16_folder(tmp / "cache" / "org" / "tiny");
  std::ostringstream progress;
  real_model::ensure_forms("org/tiny", downloaded.dir, progress);
  // The bf16 form of a folder tessel loads as it is shares the downloaded weights' bytes.
  for (const auto& entry : fs::directory_iterator(downloaded.dir)) {
    if (entry.path().extension() != ".safetensors") continue;
    EXPECT_TRUE(fs::equivalent(entry.path(), real_model::form_folder("org/tiny", "bf16") / entry.path().filename()))
        << entry.path();
  }
  const fs::path g32 = real_model::form_folder("org/tiny", "affine4-g32");
  const std::string searched_weights = text_of(g32 / "model.safetensors");
  const std::string older_mark = "another fit\n";
  for (const std::string* mark : {static_cast<const std::string*>(nullptr), &older_mark}) {
    SCOPED_TRACE(mark ? "another mark" : "no mark");
    for (const auto& entry : fs::directory_iterator(g32))
      if (entry.path().filename() != "config.json") fs::remove(entry.path());
    std::ofstream(g32 / "model.safetensors") << "an older writer's weights";
    if (mark) std::ofstream(g32 / "affine_writer.txt") << *mark;
    for (const char* kept : {"affine4", "affine8"})
      std::ofstream(real_model::form_folder("org/tiny", kept) / "kept.txt") << "left alone";

    progress.str("");
    real_model::ensure_forms("org/tiny", downloaded.dir, progress);
    EXPECT_EQ(progress.str(), "rewriting (an older writer's) \"" + g32.string() + "\"\n");
    EXPECT_EQ(text_of(g32 / "model.safetensors"), searched_weights);
    for (const char* kept : {"affine4", "affine8"})
      EXPECT_TRUE(fs::exists(real_model::form_folder("org/tiny", kept) / "kept.txt")) << kept;

    progress.str("");
    real_model::ensure_forms("org/tiny", downloaded.dir, progress);
    EXPECT_EQ(progress.str(), "");
  }
  if (before != nullptr) {
    ::setenv("BRAMBLE_MODEL_CACHE", saved.c_str(), 1);
  } else {
    ::unsetenv("BRAMBLE_MODEL_CACHE");
  }
}

}  // namespace

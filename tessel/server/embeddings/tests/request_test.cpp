// The embeddings request body: the four input shapes, what null means for each member, and
// the reader's refusals with the path of the member at fault.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/server/embeddings/request.h"

namespace tessel::server::embeddings {
namespace {

// The shapes are a text, a list of texts, one image object, and a list of images. Inside that last
// list a one-element array is an image too, so `["y"]` is a text but `[["y"]]` is an image.
// Members the reader does not know, such as "detail", are skipped.
TEST(EmbeddingsRequest, ReadsTheFourInputShapes) {
  struct Case {
    const char* body;
    std::vector<std::string> texts;
    std::vector<std::string> images;
  };
  const Case cases[] = {
      {R"({"model":"m","input":"hi"})", {"hi"}, {}},
      {R"({"model":"m","input":["a","b"]})", {"a", "b"}, {}},
      {R"({"model":"m","input":[]})", {}, {}},
      // A lone one-element array is a list of texts, by the order the shapes are tried in.
      {R"({"model":"m","input":["y"]})", {"y"}, {}},
      {R"({"model":"m","input":{"image":"x","detail":"low"}})", {}, {"x"}},
      {R"({"model":"m","input":[{"image":"x"},["y"],{"image":"z"}]})", {}, {"x", "y", "z"}},
      {R"({"model":"m","input":[["y"]]})", {}, {"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = read_embeddings_request(c.body);
    ASSERT_TRUE(read.ok()) << read.error().text_with_path();
    // Brings the shapes down to two lists, of which at least one is empty in each case.
    const auto normalized = read->input.normalize();
    EXPECT_EQ(normalized.texts, c.texts);
    EXPECT_EQ(normalized.images, c.images);
    // An empty list is not images, so it ends up on the text side with no texts.
    EXPECT_EQ(normalized.is_images, !c.images.empty());
  }
}

// A null for an optional member reads the same as leaving it out. The unknown "user" is ignored
// whatever its type.
TEST(EmbeddingsRequest, NullMeansAbsentExceptForTheFlag) {
  const auto read = read_embeddings_request(
      R"({"model":"m","input":"x","encoding_format":null,"dimensions":null,"prompt_name":null,"task":null,"user":7})");
  ASSERT_TRUE(read.ok()) << read.error().text_with_path();
  EXPECT_FALSE(read->encoding_format || read->dimensions || read->prompt_name || read->task);
  // The flag is left out of this body, and its default is false. A null for it is refused, as the
  // next test shows.
  EXPECT_FALSE(read->return_multivector);

  const auto full = read_embeddings_request(
      R"({"model":"m","input":"x","encoding_format":"base64","dimensions":128,"prompt_name":"passage","task":"code","return_multivector":true})");
  ASSERT_TRUE(full.ok()) << full.error().text_with_path();
  EXPECT_EQ(full->encoding_format, "base64");
  EXPECT_EQ(full->dimensions, 128u);
  EXPECT_EQ(full->prompt_name, "passage");
  EXPECT_EQ(full->task, "code");
  EXPECT_TRUE(full->return_multivector);
}

// The path names a member when its value is wrong. It is empty for a duplicate or missing member,
// since that concerns the object as a whole. Texts and images do not mix, whichever comes first.
TEST(EmbeddingsRequest, RefusalsNameTheMemberAtFault) {
  // The same text for every unfit input: the reader says that no shape matched, not which one came
  // closest.
  constexpr const char* kNoShape = "data did not match any variant of untagged enum EmbeddingInput";
  struct Case {
    const char* body;
    const char* path;
    std::string message;
  };
  const Case cases[] = {
      {R"({"model":"m","input":["a",{"image":"x"}]})", "input", kNoShape},
      {R"({"model":"m","input":[{"image":"x"},"a"]})", "input", kNoShape},
      {R"({"model":"m","input":5})", "input", kNoShape},
      {R"({"model":"m","input":null})", "input", kNoShape},
      {R"({"model":"m","input":{"url":"x"}})", "input", kNoShape},
      {R"({"model":"m","input":"x","return_multivector":null})", "return_multivector",
       "invalid type: null, expected a boolean"},
      {R"({"model":"m","input":"x","dimensions":-1})", "dimensions", "invalid value: integer `-1`, expected u64"},
      {R"({"model":"m","input":"x","model":"n"})", "", "duplicate field `model`"},
      {R"({"input":"x"})", "", "missing field `model`"},
      {R"({"model":"m"})", "", "missing field `input`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = read_embeddings_request(c.body);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().path_text(), c.path);
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace tessel::server::embeddings

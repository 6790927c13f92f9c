// The container written tensor by tensor is the container written whole, byte for byte, and a
// tensor of the wrong length or a file left short is refused rather than written.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

TEST(SafetensorsFileWriter, WritesTheWholeWritersBytesOneTensorAtATime) {
  testkit::SafetensorsWriter whole;
  // Payload lengths must match type and shape: 2 * 3 BF16 values of two bytes are the 12
  // characters given.
  whole.add("b.weight", "BF16", {2, 3}, std::string("abcdefghijkl"));
  whole.add("a.scales", "U32", {1, 1}, std::string("\x01\x02\x03\x04", 4));
  whole.add("c.norm", "F32", {3}, std::string("0123456789AB"));
  // A zero dimension means zero bytes, yet the tensor still has its slot and its own write_next
  // call.
  whole.add("empty", "F16", {0, 4}, std::string());
  whole.set_metadata({{"format", "mlx"}});

  testkit::TempDir tmp;
  std::vector<testkit::SafetensorsSlot> slots;
  for (const auto& e : whole.entries()) slots.push_back({e.name, e.dtype, e.shape});
  // The streaming writer gets names, types, shapes and metadata up front and the bytes later, in
  // slot order. The "sub" directory is not created here, so the writer has to make it.
  testkit::SafetensorsFileWriter streamed(tmp / "sub" / "model.safetensors", slots, {{"format", "mlx"}});
  for (const auto& e : whole.entries()) streamed.write_next(e.bytes);
  streamed.finish();
  auto written = common::read_whole_file(tmp / "sub" / "model.safetensors");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, whole.serialize());
}

TEST(SafetensorsFileWriter, RefusesAWrongLengthAnUnknownTypeAndAMissingTensor) {
  testkit::TempDir tmp;
  // "a" takes 2 * 2 = 4 bytes and "b" takes 3; the steps below go wrong against these sizes.
  const std::vector<testkit::SafetensorsSlot> two = {{"a", "BF16", {2}}, {"b", "U8", {3}}};
  // Returns the message of a runtime_error, or an empty string if nothing was thrown, which then
  // fails the search for the expected text. Another exception type would escape and fail the test.
  const auto refusal = [](auto&& step) -> std::string {
    try {
      step();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  struct Case {
    const char* label;
    std::function<void()> step;
    const char* message;
  };
  const Case cases[] = {
      {"short tensor", [&] { testkit::SafetensorsFileWriter(tmp / "f", two).write_next("abc"); },
       "a is 3 bytes, its type and shape take 4"},
      {"one too many",
       [&] {
         testkit::SafetensorsFileWriter w(tmp / "f", two);
         w.write_next("abcd");
         w.write_next("efg");
         // Both slots are filled by now, so a third write has no tensor to belong to.
         w.write_next("h");
       },
       "every tensor is written already"},
      {"left short",
       [&] {
         testkit::SafetensorsFileWriter w(tmp / "f", two);
         w.write_next("abcd");
         // With "a" written, "b" is the next open slot, and the message must name it.
         w.finish();
       },
       "left unfinished before b"},
      {"unknown type", [&] { testkit::SafetensorsFileWriter(tmp / "f", {{"a", "Q4", {2}}}); },
       "a has a type the container does not know: Q4"},
  };
  for (const Case& c : cases) {
    const std::string message = refusal(c.step);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.label << ": \"" << message << "\"";
    // The refusal must also carry the file's path, whichever step raised it.
    EXPECT_NE(message.find((tmp / "f").string()), std::string::npos) << c.label << ": \"" << message << "\"";
  }
}

}  // namespace

/*
 * Checks that extract sends each kind of file to the right tool and reports a tool that is
 * missing. The caller passes the tools in, so a FakeSidecar and the transcriber below take their
 * place and record what they were given.
 */
#include "quarry/extract/extract.h"

#include <gtest/gtest.h>

#include "fake_sidecar.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

// Reads the media through the path it is given, as ffmpeg would.
class FakeTranscriber final : public MediaTranscriber {
 public:
  // The name meant for messages, kept apart from the path that is read because the two can differ.
  std::filesystem::path shown;
  Result<std::vector<std::string>> transcribe(const std::filesystem::path& path,
                                              const std::filesystem::path& shown_as) override {
    shown = shown_as;
    // Returning the file's content proves that the path handed over could really be opened.
    return std::vector<std::string>{"[00:00] " + testkit::read_file(path)};
  }
};

TEST(ExtractTest, TextKindsGiveOnePageAndTheStemAsTitle) {
  testkit::TempDir dir;
  auto doc = extract(dir.write("a/b/Report.final.md", "# hi"), FileKind::Markdown, {});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->pages, std::vector<std::string>{"# hi"});
  // Only the last extension is removed, and a leading dot does not start one.
  EXPECT_EQ(doc->title, "Report.final");
  EXPECT_EQ(title_from_path("/x/.bashrc"), ".bashrc");
}

TEST(ExtractTest, MissingToolsAreReportedAndPresentToolsAreUsed) {
  testkit::TempDir dir;
  auto pdf = dir.write("s.pdf", "%PDF");
  auto none = extract(pdf, FileKind::Pdf, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), kNoSidecarMessage);
  auto audio = extract(dir.write("a.mp3", "ID3"), FileKind::Audio, {});
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().display(), kNoTranscriberMessage);

  FakeSidecar sidecar;
  // 60 letters are past the limit of 50, so no ocr-pdf call may show up in the record below.
  sidecar.layer = TextReply{1, {TextPage{0, std::string(60, 'w')}}};
  ExtractionTools tools{&sidecar, nullptr, {}};
  EXPECT_EQ(extract(pdf, FileKind::Pdf, tools)->pages, (std::vector<std::string>{std::string(60, 'w')}));
  EXPECT_EQ(extract(dir.write("i.png", "png"), FileKind::Image, tools)->pages,
            std::vector<std::string>{"scanned words"});
  EXPECT_EQ(sidecar.calls, (std::vector<std::string>{"pdf-text", "ocr-image"}));

  // Shared ownership lets the test read shown after the temporary tools are gone.
  auto transcriber = std::make_shared<FakeTranscriber>();
  auto memo = dir.write("memo.wav", "spoken words");
  auto doc = extract(memo, FileKind::Audio, ExtractionTools{nullptr, transcriber, {}});
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->pages, std::vector<std::string>{"[00:00] spoken words"});
  EXPECT_EQ(transcriber->shown, memo);  // messages name the file, not the descriptor it was read through
}

}  // namespace
}  // namespace quarry

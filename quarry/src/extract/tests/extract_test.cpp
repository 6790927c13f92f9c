#include "quarry/extract/extract.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace quarry {
namespace {

class FakeSidecar final : public OcrSidecar {
 public:
  int calls = 0;
  Result<OcrPage> ocr_image(const std::filesystem::path&) override {
    ++calls;
    return OcrPage{"scanned words", 0.5f};
  }
  Result<std::vector<std::string>> extract_pdf(const std::filesystem::path&) override {
    ++calls;
    return std::vector<std::string>{"page one", ""};
  }
};

TEST(ExtractTest, TextKindsGiveOnePageAndTheStemAsTitle) {
  testkit::TempDir dir;
  auto doc = extract(dir.write("a/b/Report.final.md", "# hi"), FileKind::Markdown, {});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->pages, std::vector<std::string>{"# hi"});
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
  ExtractionTools tools{&sidecar, nullptr};
  EXPECT_EQ(extract(pdf, FileKind::Pdf, tools)->pages, (std::vector<std::string>{"page one", ""}));
  EXPECT_EQ(extract(dir.write("i.png", "png"), FileKind::Image, tools)->pages,
            std::vector<std::string>{"scanned words"});
  EXPECT_EQ(sidecar.calls, 2);
}

}  // namespace
}  // namespace quarry

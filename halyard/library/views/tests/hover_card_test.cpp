/*
 * Checks how the hover card gets its picture and where it is placed. A card given no picture asks
 * the ThumbnailStore, which loads on a pool thread and answers through the event loop, so these
 * tests pump events until the answer is in. The count of loader runs shows which cards needed a
 * load. Placement is a pure calculation and is tested with plain rectangles.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "halyard/library/views/document_hover_card.h"
#include "testkit/halyard/event_pump.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

QImage picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  return image;
}

// The path is only taken apart, so no such file needs to exist: "/docs/a.pdf" gets the name
// "a.pdf".
DocumentBrowserModel::Entry entry(const char* path, bool folder = false) {
  DocumentBrowserModel::Entry e;
  e.url = path;
  e.name = fs::path(path).filename().string();
  e.relPath = e.name;
  e.isFolder = folder;
  return e;
}

class HoverCardTest : public ::testing::Test {
 protected:
  // Atomic because the loader adds to it on a pool thread while the test reads it.
  std::atomic<int> loads_{0};
  ThumbnailStore store_{[this](const fs::path& file) -> std::optional<QImage> {
    ++loads_;
    if (file.extension() == ".pdf") return picture(400, 300);
    return std::nullopt;
  }};
};

TEST_F(HoverCardTest, ACardWithoutAPictureLoadsItsOwn) {
  DocumentHoverCard card(entry("/docs/a.pdf"), std::nullopt, store_);
  EXPECT_FALSE(card.hasPicture());
  ASSERT_TRUE(testkit::pumpUntil([&] { return card.hasPicture(); }));
  EXPECT_EQ(loads_, 1);

  // Another card for the same file finds it made; one given a picture shows it at once.
  DocumentHoverCard again(entry("/docs/a.pdf"), std::nullopt, store_);
  EXPECT_TRUE(again.hasPicture());
  DocumentHoverCard given(entry("/docs/b.pdf"), picture(10, 10), store_);
  EXPECT_TRUE(given.hasPicture());
  // Still one: the second card was answered from the store and the third never had to ask.
  EXPECT_EQ(loads_, 1);
}

TEST_F(HoverCardTest, TheCardNeverTakesThePointer) {
  // A card raised over the tile under the pointer must not take the pointer from the tile,
  // which would drop the card and raise it again without end.
  DocumentHoverCard card(entry("/docs/a.pdf"), picture(10, 10), store_);
  EXPECT_TRUE(card.windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(card.testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(HoverCardTest, NoPictureForFilesWithoutOneAndNothingLoadedForFolders) {
  int answered = 0;
  // The store sends ready even when the answer is that there is no picture, which gives the test
  // something to wait for.
  QObject::connect(&store_, &ThumbnailStore::ready, [&] { ++answered; });
  DocumentHoverCard text(entry("/docs/notes.txt"), std::nullopt, store_);
  ASSERT_TRUE(testkit::pumpUntil([&] { return answered == 1; }));
  EXPECT_FALSE(text.hasPicture());
  DocumentHoverCard folder(entry("/docs/Taxes", true), std::nullopt, store_);
  EXPECT_FALSE(folder.hasPicture());
  EXPECT_EQ(loads_, 1);
  EXPECT_TRUE(folder.factTexts().isEmpty());  // a folder the index does not know: no facts
}

TEST(HoverCardPlacement, TheCardStaysOnTheScreen) {
  const QRect screen(0, 0, 1000, 800);
  const QSize card(250, 300);
  // The expected points keep a gap of 4 from the anchor's edge, where QRect's bottom and right are
  // the last pixel inside. In the first case the bottom is 119, so y is 123, and the middle is
  // 449, so x is 449 - 125 = 324. Near the bottom, 723 + 300 would pass 800, so the card goes
  // above at 700 - 300 - 4 = 396.
  const struct {
    const char* name;
    QRect anchor;
    bool below;
    QPoint at;
  } cases[] = {
      {"below, room enough", QRect(400, 100, 100, 20), true, QPoint(324, 123)},
      {"below, near the bottom: above", QRect(400, 700, 100, 20), true, QPoint(324, 396)},
      {"below, near the left edge", QRect(0, 100, 60, 20), true, QPoint(0, 123)},
      {"below, near the right edge", QRect(950, 100, 50, 20), true, QPoint(750, 123)},
      {"beside, room enough", QRect(100, 300, 200, 40), false, QPoint(303, 169)},
      {"beside, at the right edge: leading side", QRect(800, 300, 200, 40), false, QPoint(546, 169)},
      {"beside, near the top", QRect(100, 0, 200, 40), false, QPoint(303, 0)},
      {"beside, near the bottom", QRect(100, 780, 200, 20), false, QPoint(303, 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint at = DocumentHoverCard::placement(c.anchor, card, screen, c.below);
    EXPECT_EQ(at, c.at);
    EXPECT_TRUE(screen.contains(QRect(at, card)));
  }
}

}  // namespace
}  // namespace halyard

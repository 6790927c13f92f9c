/*
 * Drives the widget through its public calls and checks which block views survive a new text, what
 * rich text they get, and that links are passed on as a signal. View identity is tested by
 * comparing pointers from before and after setText.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>

#include "halyard/ui/markdown_view/markdown_text.h"
#include "testkit/halyard/widget_app.h"

namespace halyard {
namespace {

class MarkdownTextTest : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is made, so this runs once ahead of
  // the tests.
  static void SetUpTestSuite() { testkit::widgetApp(); }
};

TEST_F(MarkdownTextTest, StreamingRedrawsOnlyTheChangedBlocks) {
  MarkdownText view;
  EXPECT_TRUE(view.blocks().empty());
  view.setText("# Title\n\nFirst paragraph.\n\n- one\n- tw");
  ASSERT_EQ(view.blocks().size(), 3u);
  QWidget* heading = view.blockView(0);
  QWidget* paragraph = view.blockView(1);
  // Only the list differs ("tw" became "two"), so one view is rebuilt and the two before it keep
  // their pointers.
  view.setText("# Title\n\nFirst paragraph.\n\n- one\n- two");
  EXPECT_EQ(view.lastRedrawn(), 1u);
  EXPECT_EQ(view.blockView(0), heading);
  EXPECT_EQ(view.blockView(1), paragraph);
  view.setText("# Title\n\nFirst paragraph, longer");
  EXPECT_EQ(view.blockView(1), paragraph);  // grown in place
  EXPECT_EQ(view.blocks().size(), 2u);
  // The old pointer is still valid here because the label was refilled, not replaced.
  EXPECT_TRUE(static_cast<QLabel*>(paragraph)->text().contains("longer"));
  view.setText("");
  EXPECT_TRUE(view.blocks().empty());
}

TEST_F(MarkdownTextTest, RichTextKeepsSpacesAndEscapes) {
  const QString html = MarkdownText::richText("a  <b> **c**");
  EXPECT_TRUE(html.contains("white-space: pre-wrap"));
  EXPECT_TRUE(html.contains("a  &lt;b&gt; <b>c</b>"));
}

TEST_F(MarkdownTextTest, LinksAreReportedNotOpened) {
  MarkdownText view("see [site](https://example.org)");
  QSignalSpy spy(&view, &MarkdownText::linkActivated);
  auto* label = qobject_cast<QLabel*>(view.blockView(0));
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(label->openExternalLinks());
  // Emitting the label's own signal stands in for a click, so the test needs no mouse position or
  // visible window.
  Q_EMIT label->linkActivated("https://example.org");
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "https://example.org");
}

}  // namespace
}  // namespace halyard

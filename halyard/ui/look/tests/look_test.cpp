/*
 * Draws the bundled symbols and counts coloured pixels, then compares fonts and colours by their
 * relation to one another. Sizes are not compared with fixed numbers, so the tests hold whatever
 * the desktop's font is.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "halyard/ui/look/symbols.h"
#include "halyard/ui/look/text_styles.h"
#include "testkit/halyard/widget_app.h"

namespace halyard::look {
namespace {

class LookTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because pixmaps and fonts need a GUI
  // application.
  static void SetUpTestSuite() { testkit::widgetApp(); }
};

// Every bundled drawing parses and puts ink of the asked colour on the pixmap.
TEST_F(LookTest, EverySymbolDrawsInItsColour) {
  ASSERT_GE(symbolNames().size(), 16u);
  for (std::string_view name : symbolNames()) {
    const QImage image = symbolPixmap(name, 24, QColor(200, 0, 0)).toImage();
    ASSERT_FALSE(image.isNull()) << name;
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // The margins admit slightly blended edge pixels but leave out the white marks, whose
        // green is far above 60.
        if (c.alpha() > 200 && c.red() > 150 && c.green() < 60) ++inked;
      }
    }
    EXPECT_GT(inked, 10) << name;
  }
  EXPECT_FALSE(hasSymbol("no.such.symbol"));
  EXPECT_TRUE(symbolPixmap("no.such.symbol", 24, Qt::red).isNull());
}

TEST_F(LookTest, StylesAndHierarchy) {
  EXPECT_GT(font(TextStyle::title2).pointSizeF(), font(TextStyle::title3).pointSizeF());
  EXPECT_GT(font(TextStyle::callout).pointSizeF(), font(TextStyle::caption2).pointSizeF());
  EXPECT_GE(font(TextStyle::headline).weight(), QFont::DemiBold);
  const QPalette palette;
  EXPECT_GT(foreground(Hierarchy::secondary, palette).alphaF(), foreground(Hierarchy::tertiary, palette).alphaF());
  // The tolerance covers the rounding of alpha to QColor's stored integer precision.
  EXPECT_NEAR(foreground(Hierarchy::quaternary, palette, 0.5).alphaF(),
              foreground(Hierarchy::quaternary, palette).alphaF() * 0.5, 0.01);
}

}  // namespace
}  // namespace halyard::look

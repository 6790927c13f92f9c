/*
 * Derives fonts and text colours from the application's current settings. A font is a base font
 * whose size is multiplied by the style's scale and whose weight is replaced; a colour is the
 * palette's text colour with a new alpha. Nothing is stored, so callers must ask again after the
 * application font or palette changes.
 */
#include "halyard/ui/look/text_styles.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace halyard::look {
namespace {

struct StyleRow {
  TextStyle style;
  double scale;  // of the application font's size
  QFont::Weight weight;
};

// The steps follow the desktop's sizes between a caption and a title.
constexpr StyleRow kStyles[] = {
    {TextStyle::title2, 1.45, QFont::Normal},   {TextStyle::title3, 1.25, QFont::Normal},
    {TextStyle::headline, 1.0, QFont::DemiBold}, {TextStyle::subheadline, 0.9, QFont::Normal},
    {TextStyle::body, 1.0, QFont::Normal},       {TextStyle::callout, 0.95, QFont::Normal},
    {TextStyle::caption, 0.85, QFont::Normal},   {TextStyle::caption2, 0.8, QFont::Normal},
};

const StyleRow& row(TextStyle style) {
  for (const StyleRow& r : kStyles) {
    if (r.style == style) return r;
  }
  // Index 4 is the body row, so reordering the table changes this fallback.
  return kStyles[4];
}

QFont scaled(QFont base, TextStyle style) {
  const StyleRow& r = row(style);
  // pointSizeF is -1 for a font sized in pixels; 10 points is then assumed, making title2 14.5
  // points.
  const double points = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
  base.setPointSizeF(points * r.scale);
  base.setWeight(r.weight);
  return base;
}

}  // namespace

QFont font(TextStyle style) { return scaled(QGuiApplication::font(), style); }

QFont boldFont(TextStyle style) {
  QFont f = font(style);
  f.setWeight(style == TextStyle::title3 ? QFont::DemiBold : QFont::Bold);
  return f;
}

QFont monospacedFont(TextStyle style) {
  return scaled(QFontDatabase::systemFont(QFontDatabase::FixedFont), style);
}

QColor foreground(Hierarchy level, const QPalette& palette) {
  // Indexed by the enum's value, so the order must match Hierarchy.
  constexpr double kAlpha[] = {0.85, 0.55, 0.3, 0.14};
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(static_cast<float>(kAlpha[static_cast<int>(level)]));
  return color;
}

QColor foreground(Hierarchy level, const QPalette& palette, double opacity) {
  QColor color = foreground(level, palette);
  // Multiplies the level's alpha: quaternary at 0.5 gives 0.14 * 0.5 = 0.07.
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

}  // namespace halyard::look

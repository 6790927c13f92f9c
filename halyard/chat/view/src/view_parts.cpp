/*
 * Makes the labels and symbols that the chat's widgets share, so that font, colour and symbol size
 * follow from a text style.
 */
#include "view_parts.h"

#include <QApplication>

namespace halyard::view_parts {

// Returns a fixed colour from the palette of the moment; labels made earlier do not follow a later
// palette change.
QColor level(look::Hierarchy level) { return look::foreground(level, QApplication::palette()); }

QLabel* text(const QString& text, look::TextStyle style, const QColor& colour) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(look::font(style));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  // The label has no parent yet; the caller's layout takes it in.
  return label;
}

QLabel* text(const QString& text, look::TextStyle style, look::Hierarchy hierarchy) {
  // The qualified name is needed because the parameter text hides the function.
  return view_parts::text(text, style, level(hierarchy));
}

void setSymbol(QLabel* label, std::string_view name, look::TextStyle style, const QColor& colour) {
  // Also called on existing labels, as when a chevron flips.
  const int side = QFontMetrics(look::font(style)).height();
  label->setPixmap(look::symbolPixmap(name, side, colour));
  label->setProperty("symbol", qs(name));
}

QLabel* symbol(std::string_view name, look::TextStyle style, const QColor& colour) {
  auto* label = new QLabel;
  setSymbol(label, name, style, colour);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace halyard::view_parts

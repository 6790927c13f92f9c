/*
 * Shows symbols purely as text: symbolGlyph turns a name into a character and symbolLabel puts it
 * in a label of the wanted size and colour.
 */
#include "halyard/onboarding/tour_symbols.h"

#include <QHash>

namespace halyard {

QString symbolGlyph(const QString& name) {
  // Built on the first call and kept for later ones. Several names may share a glyph, so a name
  // can't be found back from its glyph.
  static const QHash<QString, QString> glyphs{
      {"house.fill", QStringLiteral("⌂")},
      {"lock.shield", QStringLiteral("⊘")},
      {"lock.shield.fill", QStringLiteral("⊘")},
      {"brain", QStringLiteral("✺")},
      {"doc.text.magnifyingglass", QStringLiteral("✎")},
      {"bubble.left.and.bubble.right", QStringLiteral("✉")},
      {"books.vertical", QStringLiteral("☰")},
      {"checkmark.circle.fill", QStringLiteral("✔")},
      {"internaldrive", QStringLiteral("⛁")},
      {"cpu", QStringLiteral("▣")},
      {"globe", QStringLiteral("◍")},
      {"switch.2", QStringLiteral("⇄")},
      {"desktopcomputer.trianglebadge.exclamationmark", QStringLiteral("⚠")},
      {"externaldrive.badge.exclamationmark", QStringLiteral("⚠")},
      {"exclamationmark.triangle.fill", QStringLiteral("⚠")},
      {"icloud.slash", QStringLiteral("⊘")},
      {"message", QStringLiteral("✉")},
      {"arrow.down.circle", QStringLiteral("⬇")},
      {"arrow.forward.circle", QStringLiteral("➜")},
      {"keyboard", QStringLiteral("⌨")},
      {"iphone", QStringLiteral("▯")},
  };
  // An unknown name gives a bullet, so the result is never empty.
  return glyphs.value(name, QStringLiteral("•"));
}

QLabel* symbolLabel(const QString& name, int pointSize, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(symbolGlyph(name), parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  label->setFont(font);
  // Names the symbol for assistive tools, as the glyph alone says little.
  label->setAccessibleName(name);
  // An invalid colour, the default, leaves the label in the palette's text colour.
  if (color.isValid()) label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  return label;
}

}  // namespace halyard

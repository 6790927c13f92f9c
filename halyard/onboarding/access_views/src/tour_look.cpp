/*
 * Makes the symbol labels and the main-action button look used by the pages. A symbol is drawn as
 * a pixmap when the app's symbol table has it, and otherwise written as a font glyph from a local
 * table. Both ways take their size from the same font, so they sit alike beside text.
 */
#include "halyard/onboarding/access_views/tour_look.h"

#include <QFontMetrics>
#include <QHash>

#include "halyard/ui/look/symbols.h"

namespace halyard {
namespace {

// Names the symbol table lacks, each with a glyph the desktop fonts draw.
QString glyphFor(const QString& name) {
  static const QHash<QString, QString> glyphs{
      {"house.fill", QStringLiteral("⌂")},
      {"lock.shield", QStringLiteral("⊘")},
      {"lock.shield.fill", QStringLiteral("⊘")},
      {"doc.text.magnifyingglass", QStringLiteral("✎")},
      {"bubble.left.and.bubble.right", QStringLiteral("✉")},
      {"books.vertical", QStringLiteral("☰")},
      {"internaldrive", QStringLiteral("⛁")},
      {"cpu", QStringLiteral("▣")},
      {"switch.2", QStringLiteral("⇄")},
      {"desktopcomputer.trianglebadge.exclamationmark", QStringLiteral("⚠")},
      {"externaldrive.badge.exclamationmark", QStringLiteral("⚠")},
      {"icloud.slash", QStringLiteral("⊘")},
      {"message", QStringLiteral("✉")},
      {"arrow.down.circle", QStringLiteral("⬇")},
      {"arrow.forward.circle", QStringLiteral("➜")},
      {"keyboard", QStringLiteral("⌨")},
      {"iphone", QStringLiteral("▯")},
      {"iphone.slash", QStringLiteral("▯")},
      {"folder.badge.minus", QStringLiteral("⊖")},
      {"exclamationmark.triangle", QStringLiteral("⚠")},
      {"checkmark.seal.fill", QStringLiteral("✔")},
  };
  // A name in neither table still shows something: a bullet.
  return glyphs.value(name, QStringLiteral("•"));
}

}  // namespace

QLabel* symbolLabel(const QString& name, int pointSize, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  // A pixmap carries no text, so the symbol's name is what assistive tools can read.
  label->setAccessibleName(name);
  QFont font = label->font();
  font.setPointSize(pointSize);
  label->setFont(font);
  const QByteArray utf8 = name.toUtf8();
  // The view points into utf8, which must stay alive until the pixmap is drawn.
  const std::string_view key(utf8.constData(), static_cast<size_t>(utf8.size()));
  if (look::hasSymbol(key)) {
    // A pixmap's colour is fixed once drawn, so the fallback to the text colour is settled here.
    const QColor ink = color.isValid() ? color : label->palette().color(QPalette::WindowText);
    label->setPixmap(look::symbolPixmap(key, QFontMetrics(font).height(), ink));
    return label;
  }
  label->setText(glyphFor(name));
  // Without a valid colour no style sheet is set, and the glyph keeps the palette's text colour.
  if (color.isValid()) label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  return label;
}

void makeProminent(QPushButton* button) {
  button->setProperty("prominent", true);
  // Palette roles instead of fixed colours let the button follow the desktop's theme.
  button->setStyleSheet(QStringLiteral(
      "QPushButton { background: palette(highlight); color: palette(highlighted-text); border-radius: 5px; "
      "padding: 4px 14px; } QPushButton:disabled { background: palette(mid); color: palette(light); }"));
}

}  // namespace halyard

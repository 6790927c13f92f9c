#pragma once
// The look the tour's pages and the access views share. Symbols by the names the pages use, drawn from the app's symbol table; the names that
// table has no drawing for yet ("house.fill", "lock.shield.fill", …) are shown as a glyph of
// the same meaning in the desktop font.

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>

namespace halyard {

// A label showing the symbol `pointSize` high, in `color` (the text colour when invalid).
QLabel* symbolLabel(const QString& name, int pointSize, const QColor& color = {}, QWidget* parent = nullptr);

// Gives a button the accent-filled look of a page's main action.
void makeProminent(QPushButton* button);

}  // namespace halyard

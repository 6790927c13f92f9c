#pragma once
// Symbols by the names the pages use ("lock.shield.fill", "checkmark.circle.fill", …), drawn as
// a glyph in the given colour. A slot for the chat window's shared symbol table: once that
// lands, this forwards to it.

#include <QColor>
#include <QLabel>
#include <QString>

namespace halyard {

// A label showing the symbol at `pointSize`; an unknown name shows a neutral dot.
QLabel* symbolLabel(const QString& name, int pointSize, const QColor& color = {}, QWidget* parent = nullptr);

// The glyph that stands for a symbol name.
QString symbolGlyph(const QString& name);

}  // namespace halyard

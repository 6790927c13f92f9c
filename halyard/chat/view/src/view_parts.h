#pragma once
// Small label makers shared by the chat's widgets.

#include <QLabel>

#include <string_view>

#include "halyard/ui/look/symbols.h"
#include "halyard/ui/look/text_styles.h"

namespace halyard::view_parts {

// A label in a text style, coloured by a hierarchy level or a colour of its own.
QLabel* text(const QString& text, look::TextStyle style, look::Hierarchy level = look::Hierarchy::primary);
QLabel* text(const QString& text, look::TextStyle style, const QColor& colour);
// A symbol as tall as the style's text.
QLabel* symbol(std::string_view name, look::TextStyle style, const QColor& colour);
void setSymbol(QLabel* label, std::string_view name, look::TextStyle style, const QColor& colour);
QColor level(look::Hierarchy level);

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace halyard::view_parts

#pragma once
// Text styles and hierarchical colours as one table: each style is the application font
// scaled by a fixed step and given a weight; secondary, tertiary and quaternary are the
// palette's text colour at falling opacities.

#include <QColor>
#include <QFont>
#include <QPalette>

namespace halyard::look {

enum class TextStyle { title2, title3, headline, subheadline, body, callout, caption, caption2 };

QFont font(TextStyle style);
QFont boldFont(TextStyle style);
QFont monospacedFont(TextStyle style);

enum class Hierarchy { primary, secondary, tertiary, quaternary };

// The palette's window text colour at the style's opacity.
QColor foreground(Hierarchy level, const QPalette& palette);
// The same with an extra opacity on top (a fill of "the quaternary style at 50 %").
QColor foreground(Hierarchy level, const QPalette& palette, double opacity);

}  // namespace halyard::look

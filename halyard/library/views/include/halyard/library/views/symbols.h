#pragma once
// The library's symbols by their names ("doc.text", "arrow.clockwise", …): the app's own
// drawings where it has them (the green check is the library's own), else the desktop theme's
// icons, else the style's pictures.

#include <QColor>
#include <QIcon>
#include <string_view>

namespace halyard {

// `color` tints the app's own drawings (none: the palette's text colour).
QIcon symbolIcon(std::string_view name, const QColor& color = QColor());

// The library's warning orange and error red.
inline const QColor kWarningOrange{230, 126, 34};
inline const QColor kErrorRed{208, 49, 45};

}  // namespace halyard

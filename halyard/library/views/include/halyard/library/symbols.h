#pragma once
// The library's symbols by their names ("doc.text", "arrow.clockwise", …): the app's own
// drawings where it has them (the green check is the library's own), else the desktop theme's
// icons, else the style's pictures.

#include <string_view>

#include <QIcon>

namespace halyard {

QIcon symbolIcon(std::string_view name);

}  // namespace halyard

#pragma once
// The library's symbols by their names ("doc.text", "arrow.clockwise", …) as icons of the
// desktop's icon theme, with the style's own pictures where the theme has none.

#include <string_view>

#include <QIcon>

namespace halyard {

QIcon symbolIcon(std::string_view name);

}  // namespace halyard

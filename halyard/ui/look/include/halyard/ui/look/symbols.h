#pragma once
// System symbols by their names ("doc.text", "stop.circle.fill"): small SVG drawings bundled
// with the app, drawn in the colour asked for. A name without a drawing falls back to the
// desktop theme's icon of the same meaning, else to an empty icon.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string_view>
#include <vector>

namespace halyard::look {

// Every name with a bundled drawing, in table order.
std::vector<std::string_view> symbolNames();
bool hasSymbol(std::string_view name);

// The symbol drawn `side` device-independent pixels square in `color`.
QPixmap symbolPixmap(std::string_view name, int side, const QColor& color);
// The symbol as an icon whose pixmaps follow the palette's button text colour unless a
// colour is given.
QIcon symbolIcon(std::string_view name, const QColor& color = QColor());

}  // namespace halyard::look

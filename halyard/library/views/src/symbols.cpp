/*
 * Resolves a symbol name to an icon by trying sources in a fixed order, and the first one that
 * knows the name wins. The drawn check mark comes first, then the shared look symbols, the other
 * drawings, and last a table that pairs a theme icon with a standard pixmap of the style. The
 * caller's color reaches just the look symbols; the drawings have fixed colors. A name no source
 * knows gives a null icon, not an error.
 */
#include "halyard/library/views/symbols.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

#include "halyard/ui/look/symbols.h"

namespace halyard {

namespace {

struct Symbol {
  std::string_view name;
  const char* theme;
  QStyle::StandardPixmap fallback;
};

// A check mark in a filled circle, drawn here: themes seldom have one and the badge must read
// at a glance.
QIcon drawnCheck() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(52, 168, 83));
  // One pixel is left free on each side so the antialiased edge is not cut off by the pixmap.
  painter.drawEllipse(QRectF(1, 1, 30, 30));
  QPen pen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.drawPolyline(QPolygonF({QPointF(9, 16.5), QPointF(14, 21.5), QPointF(23, 11)}));
  return QIcon(pixmap);
}

// One or two people as head and shoulders, drawn here: themes name them too differently.
QIcon drawnPeople(int count) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(120, 120, 128));
  // Two people stand at x = 11 and x = 21 and overlap; one stands in the middle at 16.
  const double shift = count == 2 ? 5 : 0;
  // Counts down so that person 0 is painted last and covers part of the fainter person 1 behind.
  for (int person = count - 1; person >= 0; --person) {
    const double x = 16 + (person == 0 ? -shift : shift);
    if (person == 1) painter.setOpacity(0.6);
    painter.drawEllipse(QPointF(x, 10), 6, 6);
    // Angles are in sixteenths of a degree, so this is the upper half of the ellipse: from y = 18
    // down to its middle at 29, inside the 32 pixels.
    painter.drawChord(QRectF(x - 10, 18, 20, 22), 0, 180 * 16);
    painter.setOpacity(1.0);
  }
  return QIcon(pixmap);
}

QIcon drawnRing() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(160, 160, 166), 2.5));
  painter.drawEllipse(QRectF(3, 3, 26, 26));
  return QIcon(pixmap);
}

}  // namespace

QIcon symbolIcon(std::string_view name, const QColor& color) {
  static constexpr Symbol symbols[] = {
      {"doc.text", "text-x-generic", QStyle::SP_FileIcon},
      {"doc.text.fill", "text-x-generic", QStyle::SP_FileIcon},
      {"folder", "folder", QStyle::SP_DirIcon},
      {"arrow.clockwise", "view-refresh", QStyle::SP_BrowserReload},
      {"chevron.right", "go-next", QStyle::SP_ArrowRight},
      {"square.grid.2x2", "view-grid", QStyle::SP_FileDialogContentsView},
      {"list.bullet", "view-list-details", QStyle::SP_FileDialogDetailedView},
      {"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
      {"exclamationmark.octagon.fill", "dialog-error", QStyle::SP_MessageBoxCritical},
      {"info.circle", "dialog-information", QStyle::SP_MessageBoxInformation},
      {"bubble.left.and.text.bubble.right", "mail-message-new", QStyle::SP_MessageBoxQuestion},
      {"message.fill", "mail-unread", QStyle::SP_MessageBoxInformation},
  };
  // The app's own drawings first, so the library looks like the chat window.
  if (name == "checkmark.circle.fill") return drawnCheck();
  // A name the look knows ends here, so the drawings and table rows below serve just the names it
  // lacks.
  if (look::hasSymbol(name)) return look::symbolIcon(name, color);
  if (name == "circle") return drawnRing();
  if (name == "person") return drawnPeople(1);
  if (name == "person.2") return drawnPeople(2);
  for (const Symbol& symbol : symbols) {
    if (symbol.name != name) continue;
    if (QIcon::hasThemeIcon(symbol.theme)) return QIcon::fromTheme(symbol.theme);
    return QApplication::style()->standardIcon(symbol.fallback);
  }
  return {};
}

}  // namespace halyard

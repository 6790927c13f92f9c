#include "halyard/library/symbols.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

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
  painter.drawEllipse(QRectF(1, 1, 30, 30));
  QPen pen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.drawPolyline(QPolygonF({QPointF(9, 16.5), QPointF(14, 21.5), QPointF(23, 11)}));
  return QIcon(pixmap);
}

}  // namespace

QIcon symbolIcon(std::string_view name) {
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
      {"person", "user-identity", QStyle::SP_DirHomeIcon},
      {"person.2", "system-users", QStyle::SP_DirHomeIcon},
      {"message.fill", "mail-unread", QStyle::SP_MessageBoxInformation},
      {"circle", "", QStyle::SP_CustomBase},
  };
  if (name == "checkmark.circle.fill") return drawnCheck();
  for (const Symbol& symbol : symbols) {
    if (symbol.name != name) continue;
    if (*symbol.theme && QIcon::hasThemeIcon(symbol.theme)) return QIcon::fromTheme(symbol.theme);
    if (symbol.fallback == QStyle::SP_CustomBase) return {};
    return QApplication::style()->standardIcon(symbol.fallback);
  }
  return {};
}

}  // namespace halyard

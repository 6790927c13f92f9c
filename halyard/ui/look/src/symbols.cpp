/*
 * Renders small SVG drawings from a constant table into pixmaps and icons. A name is looked up in
 * the table, the colour is substituted into the SVG text, and the result is kept in Qt's global
 * pixmap cache under a key built from the drawing's inputs. A pixmap request goes straight to that
 * cached renderer; an icon instead carries an engine that calls it later, when a size and mode are
 * known. Pixmaps are GUI objects, so this code belongs on the GUI thread.
 */
#include "halyard/ui/look/symbols.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace halyard::look {
namespace {

struct SymbolRow {
  std::string_view name;
  std::string_view theme;  // the freedesktop icon of the same meaning
  std::string_view svg;    // drawn on a 24 × 24 grid; INK is replaced by the colour
};

// These are macros because the table rows rely on the joining of adjacent string literals, which
// constants could not do.
#define SVG_OPEN "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>"
#define STROKE "fill='none' stroke='INK' stroke-width='2' stroke-linecap='round' stroke-linejoin='round'"
// Marks cut into a filled shape stay white whatever colour is asked for, since this text contains
// no INK to replace.
#define CUT "fill='none' stroke='#ffffff' stroke-width='2.4' stroke-linecap='round' stroke-linejoin='round'"

// Names must be unique: find returns the first match, so a second row with the same name would be
// unreachable.
constexpr SymbolRow kSymbols[] = {
    {"exclamationmark.triangle.fill", "dialog-warning",
     SVG_OPEN "<path d='M12 2.5 L23 21.5 H1 Z' fill='INK' stroke='INK' stroke-linejoin='round' stroke-width='1.5'/>"
     "<path d='M12 9 V14.5' " CUT "/><circle cx='12' cy='18' r='1.3' fill='#ffffff'/></svg>"},
    {"exclamationmark.circle", "dialog-error",
     SVG_OPEN "<circle cx='12' cy='12' r='10' " STROKE "/><path d='M12 6.5 V13.5' " STROKE
     "/><circle cx='12' cy='17' r='1.2' fill='INK'/></svg>"},
    {"stop.circle.fill", "media-playback-stop",
     SVG_OPEN "<circle cx='12' cy='12' r='11' fill='INK'/><rect x='8' y='8' width='8' height='8' rx='1.5' "
     "fill='#ffffff'/></svg>"},
    {"arrow.up.circle.fill", "go-up",
     SVG_OPEN "<circle cx='12' cy='12' r='11' fill='INK'/><path d='M12 17.5 V6.5 M7 11.5 L12 6.5 L17 11.5' " CUT
     "/></svg>"},
    {"clock.arrow.circlepath", "document-open-recent",
     SVG_OPEN "<path d='M4.5 12 A7.5 7.5 0 1 1 6.7 17.3' " STROKE "/><path d='M2 9.5 L4.5 12.5 L7.5 10' " STROKE
     "/><path d='M12 7.5 V12 L15 14' " STROKE "/></svg>"},
    {"square.and.pencil", "document-new",
     SVG_OPEN "<path d='M19 13 V20 H4 V5 H11' " STROKE "/><path d='M10 14 L10.5 11 L18.5 3 L21 5.5 L13 13.5 Z' " STROKE
     "/></svg>"},
    {"brain", "",
     SVG_OPEN "<path d='M12 4 C9 2 5 4 5.5 7.5 C3 8.5 3 12.5 5 13.5 C4 16.5 7 19.5 10 18.5 C11 20 12 20 12 20 "
     "C12 20 13 20 14 18.5 C17 19.5 20 16.5 19 13.5 C21 12.5 21 8.5 18.5 7.5 C19 4 15 2 12 4 Z M12 4 V20' " STROKE
     "/></svg>"},
    {"iphone", "phone",
     SVG_OPEN "<rect x='6.5' y='2' width='11' height='20' rx='2.5' " STROKE "/><path d='M10.5 5 H13.5' " STROKE
     "/><circle cx='12' cy='18.5' r='1' fill='INK'/></svg>"},
    {"chevron.down", "go-down", SVG_OPEN "<path d='M5 9 L12 16 L19 9' " STROKE "/></svg>"},
    {"chevron.right", "go-next", SVG_OPEN "<path d='M9 5 L16 12 L9 19' " STROKE "/></svg>"},
    {"checkmark.circle.fill", "emblem-ok",
     SVG_OPEN "<circle cx='12' cy='12' r='11' fill='INK'/><path d='M7 12.5 L10.5 16 L17 8.5' " CUT "/></svg>"},
    {"xmark.circle.fill", "dialog-error",
     SVG_OPEN "<circle cx='12' cy='12' r='11' fill='INK'/><path d='M8 8 L16 16 M16 8 L8 16' " CUT "/></svg>"},
    {"globe", "applications-internet",
     SVG_OPEN "<circle cx='12' cy='12' r='10' " STROKE "/><ellipse cx='12' cy='12' rx='4.5' ry='10' " STROKE
     "/><path d='M2 12 H22 M4 6.5 H20 M4 17.5 H20' " STROKE "/></svg>"},
    {"doc.text", "text-x-generic",
     SVG_OPEN "<path d='M5 2 H14 L19 7 V22 H5 Z M14 2 V7 H19' " STROKE "/><path d='M8.5 12 H15.5 M8.5 15.5 H15.5 "
     "M8.5 19 H13' " STROKE "/></svg>"},
    {"text.bubble", "mail-message",
     SVG_OPEN "<path d='M3 4 H21 V16 H10 L5 20.5 V16 H3 Z' " STROKE "/><path d='M7 8.5 H17 M7 12 H14' " STROKE
     "/></svg>"},
    {"photo", "image-x-generic",
     SVG_OPEN "<rect x='2' y='4' width='20' height='16' rx='2' " STROKE "/><path d='M3 18 L9 11 L13 15 L16 12 L21 17' "
     STROKE "/><circle cx='16' cy='8.5' r='1.8' fill='INK'/></svg>"},
    {"checkmark", "object-select", SVG_OPEN "<path d='M4 12.5 L9.5 18 L20 6' " STROKE "/></svg>"},
};

#undef SVG_OPEN
#undef STROKE
#undef CUT

// The pointer refers to the static table and stays valid for the life of the program; an unknown
// name gives nullptr.
const SymbolRow* find(std::string_view name) {
  for (const SymbolRow& row : kSymbols) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

QPixmap draw(const SymbolRow& row, QSize size, const QColor& color, qreal ratio) {
  QByteArray svg(row.svg.data(), static_cast<qsizetype>(row.svg.size()));
  // HexRgb leaves the alpha out, so a half-transparent red still becomes "#ff0000" here. The
  // transparency is applied through the painter's opacity below, which also fades the white marks.
  svg.replace("INK", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(svg);
  // The pixmap is allocated in physical pixels, then told its ratio so that painting uses
  // device-independent units. A 24 by 24 symbol at ratio 2 has 48 by 48 pixels, while the target
  // rectangle stays 24 by 24.
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap has undefined contents, so it must be cleared before the drawing is blended onto
  // it.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(color.alphaF());
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return pixmap;
}

// Drawn symbols are kept: toolbars and strips repaint them often, and parsing the drawing
// every time would cost more than the rest of the paint.
QPixmap render(const SymbolRow& row, QSize size, const QColor& color, qreal ratio) {
  // The key has to name everything that changes the picture. HexArgb includes the alpha, which
  // keeps a dimmed symbol apart from the full-strength one; a new input to draw must be added here
  // too, or stale pixmaps would be returned.
  const QString key = QStringLiteral("halyard.symbol/%1/%2x%3/%4/%5")
                          .arg(QString::fromUtf8(row.name.data(), static_cast<qsizetype>(row.name.size())))
                          .arg(size.width())
                          .arg(size.height())
                          .arg(color.name(QColor::HexArgb))
                          .arg(ratio);
  QPixmap pixmap;
  // The cache may drop entries when it is full, so a miss is normal and just leads to drawing
  // again.
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = draw(row, size, color, ratio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

// Draws the symbol at whatever size and state the icon is asked for, in the given colour or
// the palette's text colour (dimmed when disabled).
class SymbolEngine final : public QIconEngine {
 public:
  // The row is held by reference and must outlive the engine; rows of kSymbols do.
  SymbolEngine(const SymbolRow& row, QColor color) : row_(row), color_(std::move(color)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    // The palette is read at each request, so an icon without its own colour follows a palette
    // change. The new colour also gives a new cache key.
    QColor color = color_.isValid() ? color_ : QGuiApplication::palette().color(QPalette::ButtonText);
    // Scales the existing alpha instead of replacing it: an opaque colour ends at 0.35, one at 0.5
    // ends at 0.175.
    if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.35f);
    return render(row_, size, color, 1.0);
  }

  QIconEngine* clone() const override { return new SymbolEngine(row_, color_); }

 private:
  const SymbolRow& row_;
  QColor color_;
};

}  // namespace

std::vector<std::string_view> symbolNames() {
  std::vector<std::string_view> names;
  for (const SymbolRow& row : kSymbols) names.push_back(row.name);
  return names;
}

bool hasSymbol(std::string_view name) { return find(name) != nullptr; }

QPixmap symbolPixmap(std::string_view name, int side, const QColor& color) {
  const SymbolRow* row = find(name);
  if (row == nullptr) return QPixmap();
  // The application's ratio is the highest among its screens, so the pixmap is sharp enough for
  // whichever one shows it.
  const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  return render(*row, QSize(side, side), color, ratio);
}

QIcon symbolIcon(std::string_view name, const QColor& color) {
  // QIcon takes ownership of the engine. An invalid colour is passed on as it is and tells the
  // engine to use the palette; a name outside the table is handed unchanged to the icon theme.
  if (const SymbolRow* row = find(name)) return QIcon(new SymbolEngine(*row, color));
  return QIcon::fromTheme(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

}  // namespace halyard::look

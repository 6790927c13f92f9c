/*
 * Draws one attachment as a fixed square with rounded corners: the picture cropped to fill it, or
 * a photo symbol on a tinted ground when there are no bytes or they do not decode. The constructor
 * and paintEvent both go through decode(), whose null image is the sign for "no picture".
 */
#include "halyard/chat/view/attachment_thumbnail.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "halyard/ui/look/symbols.h"
#include "halyard/ui/look/text_styles.h"

namespace halyard {

namespace {
constexpr qreal kCorner = 8;

QImage decode(const ChatAttachment& attachment) {
  if (!attachment.data) return QImage();
  return QImage::fromData(reinterpret_cast<const uchar*>(attachment.data->data()),
                          static_cast<int>(attachment.data->size()));
}
}  // namespace

AttachmentThumbnail::AttachmentThumbnail(ChatAttachment attachment, int side, QWidget* parent)
    : QWidget(parent), attachment_(std::move(attachment)), side_(side) {
  setFixedSize(side_, side_);
  // The name is read out only in the symbol case, where nothing drawn tells which attachment this
  // is.
  if (!showsPicture()) setAccessibleName(QString::fromStdString(attachment_.name));
}

bool AttachmentThumbnail::showsPicture() const { return !decode(attachment_).isNull(); }

void AttachmentThumbnail::paintFilled(QPainter& painter, const QImage& image, const QRectF& square,
                                      const QPalette& palette) {
  QPainterPath clip;
  clip.addRoundedRect(square, kCorner, kCorner);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setClipPath(clip);
  // Expanding fills the square and lets the longer side overhang: in a square of 100, a 400 by 200
  // image becomes 200 by 100 and is centred from x = -50 to 150, with the clip cutting off both
  // ends.
  const QSizeF filled = QSizeF(image.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
  const QRectF target(square.center() - QPointF(filled.width() / 2, filled.height() / 2), filled);
  painter.drawImage(target, image);
  painter.setClipping(false);
  painter.setPen(QPen(look::foreground(look::Hierarchy::quaternary, palette), 0.5));
  painter.drawPath(clip);
  painter.restore();
}

void AttachmentThumbnail::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The inset of 0.25 keeps the outer half of the 0.5 wide outline inside the widget.
  const QRectF square(0.25, 0.25, side_ - 0.5, side_ - 0.5);
  const QImage image = decode(attachment_);  // decoded at every drawing: nothing is cached
  if (!image.isNull()) {
    paintFilled(painter, image, square, palette());
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(square, kCorner, kCorner);
  painter.fillPath(shape, look::foreground(look::Hierarchy::quaternary, palette(), 0.5));
  // A quarter of the side but at least 12: a side of 64 gives 16, a side of 40 gives 12.
  const int symbol = std::max(12, side_ / 4);
  const QPixmap photo =
      look::symbolPixmap("photo", symbol, look::foreground(look::Hierarchy::secondary, palette()));
  painter.drawPixmap(QPointF((side_ - symbol) / 2.0, (side_ - symbol) / 2.0), photo);
}

}  // namespace halyard

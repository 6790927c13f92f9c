#pragma once
// A picture attached to a question as a square with rounded corners, cropped to fill it; a
// grey placeholder with a photo symbol when there is no picture or it does not decode.

#include <QWidget>

#include "halyard/transcript/chat_attachment.h"

namespace halyard {

class AttachmentThumbnail final : public QWidget {
  Q_OBJECT

 public:
  AttachmentThumbnail(ChatAttachment attachment, int side, QWidget* parent = nullptr);

  bool showsPicture() const;
  const ChatAttachment& attachment() const { return attachment_; }

  QSize sizeHint() const override { return QSize(side_, side_); }

  // Draws `image` scaled to fill `square` (its longer side cropped) in a rounded rectangle with
  // a hairline border; shared with the citation chips.
  static void paintFilled(QPainter& painter, const QImage& image, const QRectF& square, const QPalette& palette);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ChatAttachment attachment_;
  int side_;
};

}  // namespace halyard

#include "halyard/onboarding/persona_sprite_slot.h"

#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>

namespace halyard {

QWidget* personaSpriteSlot(PersonaScene scene, int height, QWidget* parent) {
  auto* label = new QLabel(parent);
  const char* names[] = {"thinking", "typing", "indexing"};
  label->setObjectName(QStringLiteral("personaSprite.%1").arg(names[static_cast<int>(scene)]));
  label->setFixedSize(height, height);
  // The hero image is registered with the page frame, which every page that holds a slot uses.
  QSvgRenderer renderer(QStringLiteral(":/onboarding/BrambleHero.svg"));
  if (renderer.isValid()) {
    QPixmap pixmap(height, height);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    label->setPixmap(pixmap);
  }
  return label;
}

}  // namespace halyard

#pragma once
// Where the tour shows the persona: the chat window's animated sprite belongs here once it
// lands; until then a still picture of the given height stands in, named after its scene.

#include <QWidget>

namespace halyard {

enum class PersonaScene { thinking, typing, indexing };

QWidget* personaSpriteSlot(PersonaScene scene, int height, QWidget* parent);

}  // namespace halyard

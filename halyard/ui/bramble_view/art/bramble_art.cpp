// Writes the persona's frame pictures and their Qt resource list into the folder given as the
// only argument: one small pixel picture per frame of every scene, and the still "BrambleHero".
// The figure is the same in every picture; the scene's prop and a one-pixel bob tell frames
// and scenes apart.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTextStream>

#include <cstdio>

#include "halyard/ui/bramble/bramble_scene.h"

namespace {

using halyard::bramble::Scene;

constexpr int kWidth = 26;
constexpr int kHeight = 20;

void pixels(QImage& image, int x, int y, int w, int h, QRgb colour) {
  for (int j = y; j < y + h; ++j) {
    for (int i = x; i < x + w; ++i) {
      if (i >= 0 && j >= 0 && i < kWidth && j < kHeight) image.setPixel(i, j, colour);
    }
  }
}

// The persona: pointed cap, face, long beard and coat; `bob` lifts him by a pixel.
void figure(QImage& image, int bob, bool blink) {
  const int top = 1 - bob;
  pixels(image, 10, top, 2, 1, qRgb(176, 52, 44));
  pixels(image, 9, top + 1, 4, 2, qRgb(176, 52, 44));
  pixels(image, 8, top + 3, 6, 2, qRgb(150, 40, 36));
  pixels(image, 8, top + 5, 6, 3, qRgb(238, 196, 160));
  pixels(image, 9, top + 6, 1, 1, blink ? qRgb(238, 196, 160) : qRgb(40, 30, 30));
  pixels(image, 12, top + 6, 1, 1, blink ? qRgb(238, 196, 160) : qRgb(40, 30, 30));
  pixels(image, 10, top + 7, 2, 1, qRgb(214, 150, 120));
  pixels(image, 7, top + 8, 8, 4, qRgb(232, 232, 226));
  pixels(image, 8, top + 12, 6, 2, qRgb(210, 210, 204));
  pixels(image, 6, top + 11, 10, 6, qRgb(112, 78, 48));
  pixels(image, 7, top + 17, 3, 2, qRgb(60, 44, 32));
  pixels(image, 12, top + 17, 3, 2, qRgb(60, 44, 32));
}

// Each scene's prop: a colour of its own held to the right, moving with the frame.
void prop(QImage& image, Scene scene, int frame) {
  static const QRgb kColours[] = {
      qRgb(120, 150, 220), qRgb(90, 90, 90),    qRgb(200, 160, 60),  qRgb(240, 230, 200), qRgb(230, 220, 190),
      qRgb(80, 160, 200),  qRgb(60, 140, 70),   qRgb(140, 90, 40),   qRgb(200, 120, 40),  qRgb(150, 150, 170),
      qRgb(110, 70, 40),   qRgb(240, 120, 30),  qRgb(176, 52, 44),   qRgb(210, 170, 60),  qRgb(190, 30, 40),
      qRgb(238, 196, 160), qRgb(120, 200, 240), qRgb(60, 90, 160),   qRgb(150, 110, 70),  qRgb(30, 30, 30),
  };
  const QRgb colour = kColours[static_cast<int>(scene)];
  const int y = 8 + (frame % 3) - 1;
  pixels(image, 16, y + 3, 2, 2, qRgb(238, 196, 160));  // the hand
  pixels(image, 18, y, 5, 5, colour);
  pixels(image, 19 + frame % 2, y + 1 + frame / 2, 2, 2, qRgb(255, 255, 255));
}

bool save(const QImage& image, const QString& folder, const QString& name, QTextStream& qrc) {
  const QString file = name + ".png";
  if (!image.save(folder + "/" + file, "PNG")) return false;
  qrc << "    <file alias=\"" << name << "\">" << file << "</file>\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bramble_art FOLDER\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  QFile list(folder + "/bramble_art.qrc");
  if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "bramble_art: cannot write %s\n", qPrintable(list.fileName()));
    return 1;
  }
  QTextStream qrc(&list);
  qrc << "<RCC>\n  <qresource prefix=\"/bramble\">\n";
  bool ok = true;
  for (const auto& traits : halyard::bramble::allScenes()) {
    for (int frame = 0; frame < traits.frames; ++frame) {
      QImage image(kWidth, kHeight, QImage::Format_ARGB32);
      image.fill(Qt::transparent);
      figure(image, frame == 1 ? 1 : 0, frame == 2);
      prop(image, traits.scene, frame);
      ok &= save(image, folder, QString::fromStdString(halyard::bramble::frameName(traits.scene, frame)), qrc);
    }
  }
  QImage hero(kWidth, kHeight, QImage::Format_ARGB32);
  hero.fill(Qt::transparent);
  figure(hero, 0, false);
  ok &= save(hero, folder, QString::fromUtf8(halyard::bramble::kHeroImage.data()), qrc);
  qrc << "  </qresource>\n</RCC>\n";
  return ok ? 0 : 1;
}

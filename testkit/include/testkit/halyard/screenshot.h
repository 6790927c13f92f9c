#pragma once
// Pictures of windows for a person to look at, that are checks as well: each view test that
// draws one renders it on the platform the tests run on (offscreen, or a real X server under
// xvfb-run) and fails when the picture is missing, empty or one flat colour.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QWidget>

namespace testkit {

// Renders `widget` into <dir>/<name>.png, dir being $HALYARD_SCREENSHOT_DIR when set and
// `fallback` (a test's temporary folder) otherwise, and reads the file back.
inline ::testing::AssertionResult saveScreenshot(QWidget& widget, const QString& fallback, const QString& name) {
  QString dir = qEnvironmentVariable("HALYARD_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = fallback;
  const QString path = dir + "/" + name + ".png";
  const QImage picture = widget.grab().toImage();
  if (picture.isNull() || picture.width() < widget.width() || picture.height() < widget.height())
    return ::testing::AssertionFailure() << name.toStdString() << ": the picture is " << picture.width() << "x"
                                         << picture.height() << " for a widget of " << widget.width() << "x"
                                         << widget.height();
  bool drawn = false;
  const QRgb first = picture.pixel(0, 0);
  for (int y = 0; y < picture.height() && !drawn; ++y)
    for (int x = 0; x < picture.width() && !drawn; ++x) drawn = picture.pixel(x, y) != first;
  if (!drawn) return ::testing::AssertionFailure() << name.toStdString() << ": the picture is one flat colour";
  if (!picture.save(path)) return ::testing::AssertionFailure() << "could not write " << path.toStdString();
  const QImage back(path);
  if (back.size() != picture.size())
    return ::testing::AssertionFailure() << path.toStdString() << " does not read back as the picture written";
  return ::testing::AssertionSuccess();
}

}  // namespace testkit

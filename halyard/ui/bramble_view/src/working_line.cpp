/*
 * Keeps the sprite and the shimmering phrase in step with one piece of work. Each refresh derives
 * the phrase from work, seed and clock and hands it to the shimmer, which phrase() reads it back
 * from; the single-shot timer refreshes and arms itself again while the line is shown.
 */
#include "halyard/ui/bramble_view/working_line.h"

#include <QHBoxLayout>

#include <cmath>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/ui/bramble_view/motion.h"
#include "halyard/ui/bramble_view/shimmer_text.h"

namespace halyard {

WorkingLine::WorkingLine(BrambleWork work, int64_t seed, QWidget* parent)
    : QWidget(parent), work_(std::move(work)), seed_(workingLineSeed(seed)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(7);
  sprite_ = new BrambleSprite(work_.scenes(), BrambleVerbs::interval, 22.0, this);
  shimmer_ = new ShimmerText(QString(), this);
  row->addWidget(sprite_, 0, Qt::AlignVCenter);
  row->addWidget(shimmer_, 1, Qt::AlignVCenter);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    refresh();
    armTimer();
  });
  // Gives the line its phrase before it is first shown.
  refresh();
}

void WorkingLine::showEvent(QShowEvent*) {
  refresh();
  armTimer();
}

void WorkingLine::hideEvent(QHideEvent*) { timer_.stop(); }

void WorkingLine::setWork(const BrambleWork& work) {
  if (work == work_) return;
  work_ = work;
  sprite_->setScenes(work_.scenes(), BrambleVerbs::interval);
  refresh();
}

QString WorkingLine::phrase() const { return shimmer_->text(); }

void WorkingLine::refresh() {
  const std::string_view text = BrambleVerbs::phrase(work_, seed_, bramble::now());
  const QString phrase = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shimmer_->setText(phrase);
  setAccessibleName(phrase + QStringLiteral(". Bramble is still working."));
}

// The next redraw falls on the next whole multiple of 3 s after the reference date, where
// the phrase changes.
void WorkingLine::armTimer() {
  const double t = bramble::now();
  // At 7.5 s this is 9 s, giving a wait of 1501 ms. A time exactly on a boundary, such as 6 s,
  // also aims for 9. Should the timer fire early, the phrase stays and the next arming covers the
  // rest.
  const double next = (std::floor(t / BrambleVerbs::interval) + 1) * BrambleVerbs::interval;
  timer_.start(static_cast<int>(std::ceil((next - t) * 1000)) + 1);
}

}  // namespace halyard

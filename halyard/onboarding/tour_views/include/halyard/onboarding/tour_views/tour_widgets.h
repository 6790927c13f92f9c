#pragma once
// The frame every tour page shares: the page layout with its header, the footer with Back, the
// progress dots and the step's buttons, and the fact row. They hold no state: the tour view
// builds them afresh from the page models whenever the step or a followed object changes.

#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/onboarding/tour/tour_pages.h"

namespace halyard {

// A page: flexible space, the header (hero image, else the symbol; title; subtitle), the content
// stretched to the column's width, flexible space, the footer. The column is at most 520 wide.
class OnboardingPage final : public QWidget {
  Q_OBJECT

 public:
  OnboardingPage(const PageHeader& header, QWidget* content, QWidget* footer, QWidget* parent = nullptr);
  // Whether the header shows the hero image (true) or the symbol.
  bool showsHeroImage() const { return showsHero_; }

 private:
  bool showsHero_ = false;
};

// Seven dots, the current one in the accent colour; its accessible name is "Step n of 7".
class ProgressDots final : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressDots(OnboardingStep current, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  OnboardingStep current_;
};

// Back (where the step allows it), the dots, then the step's buttons.
class WizardFooter final : public QWidget {
  Q_OBJECT

 public:
  WizardFooter(OnboardingController& controller, const std::vector<TourButton>& actions, QWidget* parent = nullptr);
};

class OnboardingFactRow final : public QWidget {
  Q_OBJECT

 public:
  OnboardingFactRow(const FactRow& fact, QWidget* parent = nullptr);
};

// A push button for a page model's button: its title, style, enabled state and press.
QPushButton* tourButton(const TourButton& button, QWidget* parent);

// Text in the pages' type styles.
enum class TextStyle { largeTitle, callout, calloutStrong, caption };
QLabel* styledText(const QString& text, TextStyle style, bool secondary, QWidget* parent);

// The tour's card: a rounded, lightly shaded box holding a vertical stack.
QWidget* tourCard(QWidget* parent);

}  // namespace halyard

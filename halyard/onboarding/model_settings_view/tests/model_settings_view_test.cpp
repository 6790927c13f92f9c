#include "halyard/onboarding/model_settings_view/model_settings_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "testkit/halyard/screenshot.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace ms = model_state;
constexpr int64_t GiB = ModelCatalog::GiB;
const std::string thoroughId = ModelCatalog::entries()[0].id;
const std::string quickId = ModelCatalog::entries()[1].id;

class ModelSettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facts_.state = ms::Ready{};
    facts_.activeEntry = ModelCatalog::entries()[1];
    facts_.canSwitchModel = true;
    on(24 * GiB);
  }
  void on(int64_t memory) {
    facts_.memoryBytes = memory;
    facts_.defaultEntry = ModelCatalog::defaultEntry(
        FixedHardwareProbe({MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, memory}));
  }
  std::unique_ptr<ModelSettingsView> make() {
    return std::make_unique<ModelSettingsView>(ModelSettingsView::Source{
        [this] { return facts_; }, [this](const ModelCatalogEntry&) { return downloaded_; },
        [this](const ModelCatalogEntry& e) { chosen_.push_back(e.id); }, [this] { ++recommendations_; },
        [this](ModelAction::Kind kind) { acted_.push_back(kind); }});
  }
  static double opacity(QWidget* row) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
  }

  ModelPaneFacts facts_;
  bool downloaded_ = false;
  std::vector<std::string> chosen_;
  int recommendations_ = 0;
  std::vector<ModelAction::Kind> acted_;
};

// The pane offers what the model's state asks of the user: a model switched to and not yet here
// is downloaded from here, a paused download resumed, a failed one tried again.
TEST_F(ModelSettingsViewTest, TheStateOffersItsActionBesideTheStatus) {
  using Kind = ModelAction::Kind;
  struct Case {
    ModelState state;
    std::optional<std::string> label;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {ms::NeedsDownload{GiB}, "Download", Kind::download},
      {ms::Paused{DownloadProgress{1, 2, 0}}, "Resume", Kind::resume},
      {ms::Failed{"The download didn't finish.", true}, "Try Again", Kind::retry},
      {ms::InsufficientDisk{GiB, 1}, "Try Again", Kind::retry},
      {ms::Failed{"The model listing doesn't match.", false}, std::nullopt, std::nullopt},
      {ms::Ready{}, std::nullopt, std::nullopt},
      {ms::Downloading{DownloadProgress{1, 2, 0}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.state));
    facts_.state = c.state;
    acted_.clear();
    auto view = make();
    if (!c.label) {
      EXPECT_EQ(view->actionButton(), nullptr);
      continue;
    }
    ASSERT_NE(view->actionButton(), nullptr);
    EXPECT_EQ(view->actionButton()->text().toStdString(), *c.label);
    view->actionButton()->click();
    EXPECT_EQ(acted_, std::vector<Kind>{*c.kind});
  }
}

TEST_F(ModelSettingsViewTest, SixteenGigabytesDimThoroughAndDisableItsSwitch) {
  on(16 * GiB);
  auto view = make();
  EXPECT_EQ(view->statusText(), "Ready");
  EXPECT_EQ(view->switchButton(quickId), nullptr);  // the current model has none
  QPushButton* thorough = view->switchButton(thoroughId);
  ASSERT_NE(thorough, nullptr);
  EXPECT_FALSE(thorough->isEnabled());
  EXPECT_DOUBLE_EQ(opacity(view->row(thoroughId)), 0.55);
  EXPECT_DOUBLE_EQ(opacity(view->row(quickId)), 1.0);
  EXPECT_NE(view->row(thoroughId)->findChild<QLabel*>("wontFitNotice"), nullptr);
  EXPECT_NE(view->row(quickId)->findChild<QLabel*>("recommendedBadge"), nullptr);
}

TEST_F(ModelSettingsViewTest, ATightSwitchIsConfirmedInThreeParagraphs) {
  auto view = make();
  QPushButton* thorough = view->switchButton(thoroughId);
  ASSERT_TRUE(thorough->isEnabled());
  EXPECT_NE(view->row(thoroughId)->findChild<QLabel*>("tightNotice"), nullptr);
  thorough->click();
  ASSERT_NE(view->confirmation(), nullptr);
  EXPECT_EQ(view->confirming()->id, thoroughId);
  EXPECT_EQ(view->confirmation()->text(), "Switch to Thorough?");
  EXPECT_EQ(view->confirmation()->informativeText().split("\n\n").size(), 3);
  // Cancel changes nothing; Switch hands the choice to the manager.
  for (QAbstractButton* b : view->confirmation()->buttons())
    if (b->text() == "Cancel") b->click();
  EXPECT_FALSE(view->confirming().has_value());
  EXPECT_TRUE(chosen_.empty());
  thorough->click();
  for (QAbstractButton* b : view->confirmation()->buttons())
    if (b->text() == "Switch") b->click();
  EXPECT_EQ(chosen_, std::vector<std::string>{thoroughId});
  EXPECT_FALSE(view->confirming().has_value());
}

TEST_F(ModelSettingsViewTest, SwitchesAreOffWhileTheManagerCannotSwitch) {
  facts_.state = ms::CheckingHardware{};
  facts_.canSwitchModel = false;
  on(64 * GiB);
  auto view = make();
  EXPECT_EQ(view->statusText(), "Checking…");
  EXPECT_FALSE(view->switchButton(thoroughId)->isEnabled());
  facts_.activeEntry.reset();
  view->rebuild();
  for (const std::string& id : {thoroughId, quickId}) EXPECT_FALSE(view->switchButton(id)->isEnabled()) << id;
}

TEST_F(ModelSettingsViewTest, DownloadProgressWithAndWithoutASpeed) {
  facts_.state = ms::Downloading{{1'500'000'000, 6'000'000'000, 0}};
  auto view = make();
  EXPECT_EQ(view->statusText(), "Downloading…");
  EXPECT_EQ(view->progress(), 0.25);
  EXPECT_EQ(view->progressText(), "1.5 GB of 6 GB");
  facts_.state = ms::Downloading{{3'000'000'000, 6'000'000'000, 20'000'000}};
  view->rebuild();
  EXPECT_EQ(view->progressText(), "3 GB of 6 GB · 20 MB/s");
  facts_.state = ms::Paused{{3'000'000'000, 6'000'000'000, 20'000'000}};
  view->rebuild();
  EXPECT_EQ(view->statusText(), "Download paused");
  EXPECT_EQ(view->progress(), std::nullopt);
}

TEST_F(ModelSettingsViewTest, ForeignServerNoticeAndRecommendation) {
  auto view = make();
  EXPECT_EQ(view->foreignNotice(), std::nullopt);
  EXPECT_TRUE(view->recommendationButton()->isHidden());
  facts_.foreignModelID = "mistral-7b";
  facts_.hasPreferredModel = true;
  view->rebuild();
  ASSERT_TRUE(view->foreignNotice().has_value());
  EXPECT_TRUE(view->foreignNotice()->startsWith("Bramble is using mistral-7b, which something else started"));
  EXPECT_FALSE(view->recommendationButton()->isHidden());
  EXPECT_EQ(view->recommendationButton()->text(), "Use the recommendation for this computer (Quick)");
  view->recommendationButton()->click();
  EXPECT_EQ(recommendations_, 1);
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

// The pane while a download runs, drawn (into HALYARD_SCREENSHOT_DIR when set, for a person).
TEST_F(ModelSettingsViewTest, Screenshot) {
  testkit::TempDir shots("model-pane-shots");
  facts_.state = ms::Downloading{{2'400'000'000, 6'830'818'938, 18'500'000}};
  facts_.hasPreferredModel = true;
  facts_.foreignModelID = "qwen3-8b";
  auto view = make();
  view->resize(620, 640);
  view->show();
  EXPECT_TRUE(testkit::saveScreenshot(*view, QString::fromStdString(shots.path().string()), "model-pane"));
}

// Whether any two shown labels of `root` overlap, or one is shorter than its wrapped text.
std::vector<std::string> layoutFaults(QWidget& root) {
  std::vector<std::string> faults;
  std::vector<std::pair<QLabel*, QRect>> shown;
  for (QLabel* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->text().isEmpty()) continue;
    const QRect box(label->mapTo(&root, QPoint(0, 0)), label->size());
    if (label->wordWrap() && label->height() < label->heightForWidth(label->width()))
      faults.push_back("cut: " + label->text().toStdString());
    for (const auto& [other, otherBox] : shown)
      if (box.intersects(otherBox))
        faults.push_back("overlap: " + label->text().toStdString() + " / " + other->text().toStdString());
    shown.emplace_back(label, box);
  }
  return faults;
}

// The pane as the settings window shows it (its width, its least height and a taller one), with
// the notice of another server over the cards: nothing overlaps and no text is cut.
TEST_F(ModelSettingsViewTest, TheCardsKeepClearOfEachOtherBesideTheForeignNotice) {
  testkit::TempDir shots("model-pane-shots");
  on(24 * GiB);
  facts_.foreignModelID = "qwen3-8b";
  facts_.hasPreferredModel = true;
  for (const int height : {360, 640}) {
    SCOPED_TRACE(height);
    auto view = make();
    view->resize(520, height);
    view->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(view->foreignNotice().has_value());
    EXPECT_EQ(layoutFaults(*view), std::vector<std::string>{});
    EXPECT_GE(view->height(), view->minimumSizeHint().height());
    EXPECT_TRUE(testkit::saveScreenshot(*view, QString::fromStdString(shots.path().string()),
                                        QString("model-pane-foreign-%1").arg(height)));
  }
}

}  // namespace
}  // namespace halyard

/*
 * Checks the pane's content by feeding hand-built facts and states to the functions and comparing
 * the exact texts and flags they return. No model manager runs: a helper builds the facts of a
 * machine with a given memory size and a ready model, and each test then changes the fields it is
 * about. The catalogue is the real one, so its order, names, sizes and fit rules are part of what
 * these expectations depend on.
 */
#include "halyard/helpers/model_settings/model_pane.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

namespace ms = model_state;
using Kind = ModelFit::Kind;

constexpr int64_t GiB = ModelCatalog::GiB;
// Both entries are taken by position, so reordering the catalogue would swap their meaning
// throughout the tests.
const ModelCatalogEntry thorough = ModelCatalog::entries()[0];
const ModelCatalogEntry quick = ModelCatalog::entries()[1];

// The active model and the recommendation are set independently: the first is the argument, the
// second follows from the memory size, giving Quick at 16 GiB and Thorough at 32 GiB. The foreign
// model and the preferred model stay unset until a test fills them in.
ModelPaneFacts readyOn(int64_t memory, ModelCatalogEntry active) {
  ModelPaneFacts facts;
  facts.state = ms::Ready{};
  facts.activeEntry = std::move(active);
  facts.memoryBytes = memory;
  facts.canSwitchModel = true;
  facts.defaultEntry = ModelCatalog::defaultEntry(
      FixedHardwareProbe({MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, memory}));
  return facts;
}

TEST(ModelPaneTest, StatusTextAndSceneByState) {
  const DownloadProgress p{10, 100, 0};
  // The payloads show which ones reach the text: "no" from UnsupportedHardware does not appear,
  // while the message of Failed comes back word for word.
  const std::tuple<ModelState, std::string, PaneScene> cases[] = {
      {ms::UnsupportedHardware{"no"}, "Not supported on this computer", PaneScene::thinking},
      {ms::NeedsDownload{5}, "Not downloaded yet", PaneScene::thinking},
      {ms::InsufficientDisk{1, 0}, "Not enough disk space", PaneScene::thinking},
      {ms::Downloading{p}, "Downloading…", PaneScene::indexing},
      {ms::Paused{p}, "Download paused", PaneScene::thinking},
      {ms::Failed{"The download failed: disk full.", true}, "The download failed: disk full.",
       PaneScene::thinking},
      {ms::Idle{}, "Checking…", PaneScene::thinking},
      {ms::CheckingHardware{}, "Checking…", PaneScene::thinking},
      {ms::Verifying{}, "Verifying…", PaneScene::indexing},
      {ms::StartingServer{}, "Loading…", PaneScene::indexing},
      {ms::Ready{}, "Ready", PaneScene::whistling},
  };
  for (const auto& [state, text, scene] : cases) {
    EXPECT_EQ(model_pane::statusText(state), text);
    // The text is streamed so that a failure names the state it came from.
    EXPECT_EQ(model_pane::scene(state), scene) << text;
  }
}

TEST(ModelPaneTest, ProgressOnlyWhileDownloading) {
  // The paused case carries the same figures as the one with a speed, yet expects nothing, so it
  // is the state and not the numbers that decides. The case with a total of 0 expects an empty bar
  // and still a text.
  const std::tuple<ModelState, std::optional<double>, std::optional<std::string>> cases[] = {
      {ms::Downloading{{1'500'000'000, 6'000'000'000, 0}}, 0.25, "1.5 GB of 6 GB"},
      {ms::Downloading{{1'500'000'000, 6'000'000'000, 12'300'000}}, 0.25, "1.5 GB of 6 GB · 12.3 MB/s"},
      {ms::Downloading{{0, 0, 0}}, 0.0, "Zero KB of Zero KB"},
      {ms::Paused{{1'500'000'000, 6'000'000'000, 12'300'000}}, std::nullopt, std::nullopt},
  };
  for (const auto& [state, bar, text] : cases) {
    // Exact comparison works because 0.25 and 0 have exact binary forms.
    EXPECT_EQ(model_pane::progress(state), bar);
    EXPECT_EQ(model_pane::progressText(state), text);
  }
}

TEST(ModelPaneTest, SixteenGigabytesWithQuickReady) {
  const auto rows = model_pane::rows(readyOn(16 * GiB, quick));
  // Stops the test on a wrong count, since the references below would otherwise index past the
  // end.
  ASSERT_EQ(rows.size(), 2u);
  const ModelRow& t = rows[0];
  const ModelRow& q = rows[1];
  EXPECT_EQ(t.entry.name, "Thorough");
  EXPECT_EQ(t.fit.kind, Kind::wontFit);
  EXPECT_EQ(t.opacity, 0.55);
  EXPECT_TRUE(t.showsSwitch);
  EXPECT_FALSE(t.switchEnabled);
  EXPECT_FALSE(t.current);
  EXPECT_TRUE(q.current);
  EXPECT_FALSE(q.showsSwitch);
  EXPECT_TRUE(q.recommended);
  EXPECT_EQ(q.opacity, 1.0);
  EXPECT_EQ(q.sizeLine, "6.83 GB download · about 11.13 GB of memory while running");
}

TEST(ModelPaneTest, TwentyFourGigabytesMakeThoroughTightWithAThreeParagraphConfirmation) {
  const ModelPaneFacts facts = readyOn(24 * GiB, quick);
  const auto rows = model_pane::rows(facts);
  // A tight model keeps full opacity and a working switch; only one that won't fit is dimmed and
  // disabled.
  EXPECT_EQ(rows[0].fit.kind, Kind::tight);
  EXPECT_TRUE(rows[0].switchEnabled);
  EXPECT_EQ(rows[0].opacity, 1.0);

  const SwitchConfirmation notOnDisk = model_pane::confirmation(thorough, facts, false);
  EXPECT_EQ(notOnDisk.title, "Switch to Thorough?");
  // The last paragraph is compared with the row's own fit text, as both come from the same entry
  // and memory size. The wording of the fit can therefore change without breaking this test.
  EXPECT_EQ(notOnDisk.message,
            "Bramble will restart with Thorough.\n\n"
            "These weights aren't on this computer yet, so it needs a 15.64 GB download first. The assistant "
            "stops now and answers again once the download has finished and it has switched.\n\n" +
                rows[0].fit.text);
  // Quick is not tight at 32 GiB, so the message ends after two paragraphs.
  const SwitchConfirmation onDisk = model_pane::confirmation(quick, readyOn(32 * GiB, thorough), true);
  EXPECT_EQ(onDisk.message,
            "Bramble will restart with Quick.\n\n"
            "The weights are already downloaded, so this only takes as long as loading them.");
}

TEST(ModelPaneTest, SwitchingIsOffWhileTheManagerCannotSwitch) {
  ModelPaneFacts facts = readyOn(64 * GiB, thorough);
  // rows() does not read the state; the two changes below are what alter the result. Clearing the
  // active entry makes both switches visible, and canSwitchModel disables them even with 64 GiB.
  facts.state = ms::UnsupportedHardware{"no"};
  facts.activeEntry.reset();
  facts.canSwitchModel = false;
  for (const ModelRow& row : model_pane::rows(facts)) {
    EXPECT_TRUE(row.showsSwitch);
    EXPECT_FALSE(row.switchEnabled) << row.entry.name;
  }
}

TEST(ModelPaneTest, ForeignServerNoticeAndRecommendationButton) {
  // The steps below build on one another through this one object, so their order matters. At 32
  // GiB the recommendation is Thorough while Quick is active, which shows that the button names
  // the recommended model and not the active one.
  ModelPaneFacts facts = readyOn(32 * GiB, quick);
  EXPECT_EQ(model_pane::foreignNotice(facts), std::nullopt);
  facts.foreignModelID = "llama-3-8b";
  EXPECT_EQ(model_pane::foreignNotice(facts),
            "Bramble is using llama-3-8b, which something else started — probably a terminal. Choosing a "
            "model here is "
            "remembered, but takes effect only once that server stops.");

  EXPECT_EQ(model_pane::recommendationButton(facts), std::nullopt);  // no preferred model
  facts.hasPreferredModel = true;
  EXPECT_EQ(model_pane::recommendationButton(facts), "Use the recommendation for this computer (Thorough)");
  facts.activeEntry = thorough;  // shown even when the preference is the recommendation
  EXPECT_TRUE(model_pane::recommendationButton(facts).has_value());
  facts.defaultEntry.reset();  // a machine without a recommendation
  EXPECT_EQ(model_pane::recommendationButton(facts), std::nullopt);
}

}  // namespace
}  // namespace halyard

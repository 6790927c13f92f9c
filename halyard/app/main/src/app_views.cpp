/*
 * Builds the app's views over one running AppRuntime, passing them its objects and small
 * callbacks. The callbacks read settings, config, helpers and model state when they are called, so
 * a view sees later changes without being rebuilt, and the runtime must outlive every view.
 */
#include "app_views.h"

#include <random>

#include "halyard/chat/view/chat_view.h"
#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/views/library_view.h"
#include "halyard/onboarding/model_settings_view/model_settings_view.h"
#include "halyard/tools/notes/agent_files.h"

namespace halyard {

namespace {

// Holds a model of its own, so the folders the self-test opens do not move the library tab.
class BrowserForSelfTest final : public SelfTestBrowser {
 public:
  explicit BrowserForSelfTest(DocumentBrowserModel::Services services) : model_(services) {}
  void openRoot() override { model_.openRoot(); }
  void open(const std::string& url) override { model_.open(url); }
  // Copies the model's entries at each call, so a list taken before open() keeps its content.
  std::vector<Entry> entries() const override {
    std::vector<Entry> out;
    for (const auto& entry : model_.entries()) {
      out.push_back({entry.url.string(), entry.name, entry.isFolder, entry.relPath, entry.indexed});
    }
    return out;
  }
  std::optional<std::string> error() const override { return model_.error(); }

 private:
  DocumentBrowserModel model_;
};

}  // namespace

QWidget* AppViews::chat(QWidget* parent) {
  AppRuntime& r = runtime_;
  // The [&r] captures refer to the runtime itself, not to the local name, so they stay valid after
  // this method returns. The answer venue is different: its courier lookup happens once, here.
  ChatView::Services services{
      r.app().store(),
      &r.monitor,
      AnswerVenue::thisMac(r.helpers.findHelperBinary("courier").has_value()),
      r.main,
      &r.bus,
      [&r] { return r.settings.settings().webSearchEnabled; },
      [&r] { return AgentFiles::documentRoot(AppConfig::load(r.paths, *r.secrets, r.hardware), r.paths); },
      PlatformActions::desktop(),
      [](size_t n) {
        // Seeded on the first call and reused after that. Zero is handled apart because n - 1
        // would wrap to the largest size_t; for n = 5 the result is 0 to 4.
        static std::mt19937 random{std::random_device{}()};
        return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(random);
      },
      [] { return std::chrono::system_clock::now(); },
      ConversationsView::Prompts::dialogs(),
      [&r] { return model_pane::stateAction(r.model.state()); },
      [&r](ModelAction::Kind kind) { model_pane::perform(r.model, kind); }};
  // A parent, when given, owns and deletes the widget.
  return new ChatView(std::move(services), parent);
}

QWidget* AppViews::library(QWidget* parent) {
  AppRuntime& r = runtime_;
  return new LibraryView(
      LibraryView::Services{r.monitor,
                            DocumentBrowserModel::Services{r.paths, *r.secrets, r.hardware, r.workers, r.main, r.bus,
                                                           desktop_},
                            r.defaults, r.clock, {}, nullptr,
                            // No message engine on this computer: no Messages card to stay empty.
                            [&r] { return r.helpers.findHelperBinary("courier").has_value(); }},
      parent);
}

QWidget* AppViews::modelPane(QWidget* parent) {
  return ModelSettingsView::forManager(runtime_.model, runtime_.hardware, parent);
}

std::unique_ptr<SelfTestBrowser> AppViews::browser() {
  AppRuntime& r = runtime_;
  // No Qt parent is involved here: the caller owns the browser.
  return std::make_unique<BrowserForSelfTest>(
      DocumentBrowserModel::Services{r.paths, *r.secrets, r.hardware, r.workers, r.main, r.bus, desktop_});
}

}  // namespace halyard

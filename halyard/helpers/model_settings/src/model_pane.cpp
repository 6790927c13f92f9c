/*
 * Turns what the model manager and the machine report into the words, rows and actions a window
 * shows. A snapshot of facts is taken first; rows, notices and confirmations are built from it,
 * while status, progress and the offered action need just the current state. The functions keep
 * nothing between calls, so a change in the manager shows up only through a new snapshot or state.
 * Control goes back to the manager at one point, where the chosen action becomes a call on it.
 */
#include "halyard/helpers/model_settings/model_pane.h"

#include "halyard/ui/display_format/display_format.h"

namespace halyard {

namespace ms = model_state;

ModelPaneFacts ModelPaneFacts::of(const ModelManager& manager, const HardwareProbe& hardware) {
  // The values are matched to the fields by position, so this list must follow the declaration
  // order in ModelPaneFacts. The two neighbouring bools could trade places without a compile
  // error.
  return {manager.state(),
          manager.activeEntry(),
          manager.foreignModelID(),
          hardware.facts().memoryBytes,
          manager.hasPreferredModel(),
          manager.canSwitchModel(),
          ModelCatalog::defaultEntry(hardware)};
}

namespace model_pane {

std::string statusText(const ModelState& state) {
  struct Text {
    std::string operator()(const ms::UnsupportedHardware&) const { return "Not supported on this computer"; }
    std::string operator()(const ms::NeedsDownload&) const { return "Not downloaded yet"; }
    std::string operator()(const ms::InsufficientDisk&) const { return "Not enough disk space"; }
    std::string operator()(const ms::Downloading&) const { return "Downloading…"; }
    std::string operator()(const ms::Paused&) const { return "Download paused"; }
    std::string operator()(const ms::Failed& failed) const { return failed.message; }
    std::string operator()(const ms::Idle&) const { return "Checking…"; }
    std::string operator()(const ms::CheckingHardware&) const { return "Checking…"; }
    std::string operator()(const ms::Verifying&) const { return "Verifying…"; }
    std::string operator()(const ms::StartingServer&) const { return "Loading…"; }
    std::string operator()(const ms::Ready&) const { return "Ready"; }
  };
  // Text has no catch-all overload, so a state added to the variant fails to compile here until it
  // gets its own words. Failed is the one state whose payload is shown; the others have fixed
  // texts.
  return std::visit(Text{}, state);
}

PaneScene scene(const ModelState& state) {
  if (holds<ms::Downloading>(state) || holds<ms::Verifying>(state) || holds<ms::StartingServer>(state))
    return PaneScene::indexing;
  if (holds<ms::Ready>(state)) return PaneScene::whistling;
  // States not named above all land here, among them paused, failed and idle. A newly added state
  // would get this scene without a compile error.
  return PaneScene::thinking;
}

std::optional<double> progress(const ModelState& state) {
  const auto* downloading = std::get_if<ms::Downloading>(&state);
  if (!downloading) return std::nullopt;
  const DownloadProgress& p = downloading->progress;
  // Guards the division: a total of 0 gives an empty bar instead of NaN. With 1,500,000,000 of
  // 6,000,000,000 bytes the next line gives 0.25.
  if (p.totalBytes < 1) return 0.0;
  return static_cast<double>(p.downloadedBytes) / static_cast<double>(p.totalBytes);
}

std::optional<std::string> progressText(const ModelState& state) {
  const auto* downloading = std::get_if<ms::Downloading>(&state);
  if (!downloading) return std::nullopt;
  const DownloadProgress& p = downloading->progress;
  std::string text =
      display_format::byteCount(p.downloadedBytes) + " of " + display_format::byteCount(p.totalBytes);
  // A speed of 0 adds nothing, while 12,300,000 adds " · 12.3 MB/s".
  if (p.bytesPerSecond > 0) text += " · " + display_format::byteCount(p.bytesPerSecond) + "/s";
  return text;
}

std::optional<std::string> foreignNotice(const ModelPaneFacts& facts) {
  if (!facts.foreignModelID) return std::nullopt;
  return "Bramble is using " + *facts.foreignModelID + ", which something else started — " +
         "probably a terminal. Choosing a model here is remembered, " +
         "but takes effect only once that server stops.";
}

std::vector<ModelRow> rows(const ModelPaneFacts& facts) {
  std::vector<ModelRow> out;
  for (const ModelCatalogEntry& entry : ModelCatalog::entries()) {
    ModelRow row;
    row.entry = entry;
    row.fit = ModelCatalog::fit(entry, facts.memoryBytes);
    // Without an active entry no row is current, so every row then shows its switch.
    row.current = facts.activeEntry && facts.activeEntry->id == entry.id;
    row.recommended = facts.defaultEntry && facts.defaultEntry->id == entry.id;
    const bool wontFit = row.fit.kind == ModelFit::Kind::wontFit;
    row.opacity = wontFit ? 0.55 : 1.0;
    row.showsSwitch = !row.current;
    // Worked out without looking at the current row, so this flag means something only together
    // with showsSwitch. With 16 GiB and Quick active, Thorough's switch is shown but disabled,
    // while Quick's is enabled but not shown.
    row.switchEnabled = !wontFit && facts.canSwitchModel;
    row.sizeLine = display_format::byteCount(entry.approxBytes) + " download · about " +
                   display_format::byteCount(ModelCatalog::memoryNeed(entry, facts.memoryBytes)) +
                   " of memory while running";
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> recommendationButton(const ModelPaneFacts& facts) {
  if (!facts.hasPreferredModel || !facts.defaultEntry) return std::nullopt;
  return "Use the recommendation for this computer (" + facts.defaultEntry->name + ")";
}

// The caller says whether the weights are on disk; nothing here checks it.
SwitchConfirmation confirmation(const ModelCatalogEntry& entry, const ModelPaneFacts& facts,
                                bool downloaded) {
  std::string message = "Bramble will restart with " + entry.name + ".";
  message += "\n\n";
  message += downloaded ? "The weights are already downloaded, so this only takes as long as loading them."
                        : "These weights aren't on this computer yet, so it needs a " +
                              display_format::byteCount(entry.approxBytes) +
                              " download first. The assistant stops now and answers again once the download has " +
                              "finished and it has switched.";
  // Only a tight fit adds a third paragraph. A model that won't fit adds none; rows() is what
  // keeps its switch disabled.
  const ModelFit fit = ModelCatalog::fit(entry, facts.memoryBytes);
  if (fit.kind == ModelFit::Kind::tight) message += "\n\n" + fit.text;
  return {"Switch to " + entry.name + "?", message};
}

std::optional<ModelAction> stateAction(const ModelState& state) {
  using Kind = ModelAction::Kind;
  if (holds<model_state::NeedsDownload>(state)) return ModelAction{Kind::download, "Download"};
  if (holds<model_state::Paused>(state)) return ModelAction{Kind::resume, "Resume"};
  if (holds<model_state::InsufficientDisk>(state)) return ModelAction{Kind::retry, "Try Again"};
  // The null test has to come first, since get_if gives null for every other state. A failure not
  // marked retryable falls through to no action.
  if (const auto* failed = std::get_if<model_state::Failed>(&state); failed != nullptr && failed->retryable)
    return ModelAction{Kind::retry, "Try Again"};
  return std::nullopt;
}

void perform(ModelManager& manager, ModelAction::Kind kind) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when Kind grows.
  switch (kind) {
    case ModelAction::Kind::download: manager.download(); return;
    case ModelAction::Kind::resume: manager.resume(); return;
    case ModelAction::Kind::retry: manager.retry(); return;
  }
}

}  // namespace model_pane

}  // namespace halyard

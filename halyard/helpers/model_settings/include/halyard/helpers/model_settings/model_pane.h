#pragma once
// The model pane's content, derived on every redraw from the model manager and the machine:
// nothing here is kept between showings, and the pane itself only binds widgets to it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/catalog/model_catalog.h"
#include "halyard/helpers/model_manager/model_manager.h"
#include "halyard/helpers/model_manager/model_state.h"

namespace halyard {

// What the pane reads of the manager and the machine.
struct ModelPaneFacts {
  ModelState state = model_state::Idle{};
  std::optional<ModelCatalogEntry> activeEntry;
  std::optional<std::string> foreignModelID;
  int64_t memoryBytes = 0;
  bool hasPreferredModel = false;
  bool canSwitchModel = false;
  std::optional<ModelCatalogEntry> defaultEntry;

  static ModelPaneFacts of(const ModelManager& manager, const HardwareProbe& hardware);
};

// The persona's scene beside the current model.
enum class PaneScene { thinking, indexing, whistling };

struct ModelRow {
  ModelCatalogEntry entry;
  ModelFit fit;
  bool current = false;      // the active entry (by id)
  bool recommended = false;  // the default entry for this machine (by id)
  double opacity = 1.0;      // 0.55 when it won't fit
  bool showsSwitch = false;  // not for the current model
  bool switchEnabled = false;
  std::string sizeLine;  // "<download> download · about <need> of memory while running"
};

struct SwitchConfirmation {
  std::string title;    // "Switch to <name>?"
  std::string message;  // paragraphs joined by a blank line
};

// What the user can do about the model from any window where its state shows: download a model
// not on this computer yet, resume a paused download, try a failed one again.
struct ModelAction {
  enum class Kind { download, resume, retry };
  Kind kind;
  std::string label;  // "Download", "Resume", "Try Again"

  bool operator==(const ModelAction&) const = default;
};

namespace model_pane {

inline constexpr const char* kFooter =
    "Both live entirely on this computer. Switching keeps whichever weights you've already downloaded, so you can "
    "change "
    "your mind without downloading twice.";
inline constexpr const char* kForeignTitle = "Another inference server is running";

std::string statusText(const ModelState& state);
PaneScene scene(const ModelState& state);
// While downloading: downloaded / total (0 when the total is below 1).
std::optional<double> progress(const ModelState& state);
// While downloading: "<downloaded> of <total>", then " · <speed>/s" once a speed is known.
std::optional<std::string> progressText(const ModelState& state);
// The notice's text when another server answers with its own model.
std::optional<std::string> foreignNotice(const ModelPaneFacts& facts);
std::vector<ModelRow> rows(const ModelPaneFacts& facts);
// "Use the recommendation for this computer (<name>)" when a preferred model is recorded and the
// machine has a recommendation.
std::optional<std::string> recommendationButton(const ModelPaneFacts& facts);
SwitchConfirmation confirmation(const ModelCatalogEntry& entry, const ModelPaneFacts& facts, bool downloaded);
// The action the state offers; nothing where the manager is at work, ready, or has nothing to
// retry.
std::optional<ModelAction> stateAction(const ModelState& state);
// Asks the manager for the action (it does nothing when its state has moved on meanwhile).
void perform(ModelManager& manager, ModelAction::Kind kind);

}  // namespace model_pane

}  // namespace halyard

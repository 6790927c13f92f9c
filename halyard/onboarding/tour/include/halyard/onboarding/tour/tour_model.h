#pragma once
// What the tour needs of the model manager: its published state, the four operations its pages
// offer, and the catalogue's recommendation for this machine (for the download's size before
// the manager knows it). The app hands the tour a ModelManagerTourModel; tests a fake.

#include <QObject>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/base/catalog/model_catalog.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/helpers/model_manager/model_manager.h"
#include "halyard/helpers/model_manager/model_state.h"

namespace halyard {

class TourModel : public QObject {
  Q_OBJECT

 public:
  virtual const ModelState& state() const = 0;
  virtual ModelSupport recommendation() const = 0;
  // Each acts only in the state that offers it.
  virtual void download() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void retry() = 0;

 Q_SIGNALS:
  void changed();
};

class ModelManagerTourModel final : public TourModel {
 public:
  ModelManagerTourModel(ModelManager& manager, const HardwareProbe& hardware, const AppPaths& paths);

  const ModelState& state() const override { return manager_.state(); }
  // The user's preferred model from settings.json when it fits, else the choice by memory.
  ModelSupport recommendation() const override;
  void download() override { manager_.download(); }
  void pause() override { manager_.pause(); }
  void resume() override { manager_.resume(); }
  void retry() override { manager_.retry(); }

 private:
  ModelManager& manager_;
  const HardwareProbe& hardware_;
  const AppPaths& paths_;
};

}  // namespace halyard

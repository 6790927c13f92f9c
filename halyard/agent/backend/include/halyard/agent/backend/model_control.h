#pragma once
// What the agent backend (on a worker) reads of the model manager, which lives on the main
// thread: its published state, and the restart when the server stopped answering. The app's
// adapter hops to the main thread for each step and waits; tests use a fake.

#include "halyard/base/foundation/main_executor.h"
#include "halyard/helpers/model_manager/model_manager.h"
#include "halyard/helpers/model_manager/model_state.h"

namespace halyard {

class ModelControl {
 public:
  virtual ~ModelControl() = default;
  virtual ModelState state() = 0;
  // When the state is still ready: back to idle and the start pipeline again.
  virtual void restartIfReady() = 0;
};

class MainThreadModelControl final : public ModelControl {
 public:
  MainThreadModelControl(ModelManager& manager, MainExecutor& main) : manager_(manager), main_(main) {}
  ModelState state() override;
  void restartIfReady() override;

 private:
  ModelManager& manager_;
  MainExecutor& main_;
};

}  // namespace halyard

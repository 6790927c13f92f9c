#pragma once
// What the model manager asks of whoever runs the inference server: the helper manager in the
// app, a scripted fake in tests. probe, start and the wait block (run them on a worker).

#include <chrono>
#include <filesystem>
#include <string_view>

#include "halyard/helpers/manager/helper_manager.h"

namespace halyard {

class InferenceHost {
 public:
  virtual ~InferenceHost() = default;
  virtual InferenceProbe probeInference() = 0;
  virtual InferenceStart startInferenceServer(const std::filesystem::path& modelFolder) = 0;
  // Records the served model id in config.json and quarry's [llm] keys.
  virtual void setModel(std::string_view modelID) = 0;
  // Ends the app's own server (a server another program runs keeps running).
  virtual void stopInferenceServer() = 0;
  // Waits for the servers stopInferenceServer ended to be gone (killed after the grace time).
  virtual void awaitStoppedServers(std::chrono::milliseconds grace) = 0;
};

class HelperManagerInferenceHost final : public InferenceHost {
 public:
  explicit HelperManagerInferenceHost(HelperManager& helpers) : helpers_(helpers) {}
  InferenceProbe probeInference() override { return helpers_.probeInference(); }
  InferenceStart startInferenceServer(const std::filesystem::path& modelFolder) override {
    return helpers_.startInferenceServer(modelFolder);
  }
  void setModel(std::string_view modelID) override { helpers_.setModel(modelID); }
  void stopInferenceServer() override { helpers_.stopInferenceServer(); }
  void awaitStoppedServers(std::chrono::milliseconds grace) override { helpers_.awaitInferenceServerExit(grace); }

 private:
  HelperManager& helpers_;
};

}  // namespace halyard

#pragma once
// Everything a running app is made of, built once at launch in dependency order and torn down
// in reverse: the foundation (paths, clock, main thread, workers, notifications, defaults,
// secrets), the helpers and the model, the settings and the index monitor, the agent's seams,
// the phone link (pairing, monitor, live turns, the punch listener and the server) and, last,
// the app itself, whose constructor runs the launch sequence. Nothing here shows a window.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/agent/backend/local_agent_backend.h"
#include "halyard/agent/backend/model_control.h"
#include "halyard/agent/tools/place_access.h"
#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/chat/history/conversation_store.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/helpers/manager/helper_manager.h"
#include "halyard/library/inference_activity/inference_activity.h"
#include "halyard/app/launch/halyard_app.h"
#include "halyard/app/launch/launch_wiring.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/library/index_source/index_source.h"
#include "halyard/onboarding/permissions/permission_monitor.h"
#include "halyard/helpers/model_manager/inference_host.h"
#include "halyard/helpers/model_manager/model_manager.h"
#include "halyard/phonelink/server/agent_server.h"
#include "halyard/phonelink/rendezvous/candidate_publisher.h"
#include "halyard/phonelink/pairing/identity_vault.h"
#include "halyard/phonelink/server/live_turns.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/pairing_cloud.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"
#include "halyard/phonelink/listener/punch_listener.h"
#include "halyard/phonelink/punch/punch_thread.h"
#include "halyard/phonelink/server/service_advertiser.h"
#include "halyard/onboarding/settings/rendezvous_account.h"
#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"
#include "halyard/tools/place/location.h"
#include "halyard/tools/place/place_provider.h"
#include "halyard/base/secrets/guarded_secret_store.h"
#include "halyard/base/secrets/secret_store.h"
#include "halyard/base/settings/settings_store.h"

namespace halyard {

class AppRuntime {
 public:
  // The index monitor's pauses between refreshes.
  static constexpr std::chrono::seconds kIdlePoll{30};
  static constexpr std::chrono::seconds kBusyPoll{3};

  // Needs a running QCoreApplication. `arguments` as the process got them, program path first;
  // `executable` is where the helpers folder is looked for.
  AppRuntime(AppPaths paths, std::vector<std::string> arguments, const std::filesystem::path& executable);
  ~AppRuntime();
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  HalyardApp& app() { return *app_; }

  const AppPaths paths;
  SystemClock clock;
  QtMainExecutor main;
  ThreadWorkers workers{10};
  EventBus bus;
  SettingsDefaults defaults;
  SystemHardwareProbe hardware;

  std::unique_ptr<SecretStore> secrets;  // the Secret Service, asked off the main thread; else a private file
  BackgroundIdentityVault vault;          // where the phone-link keys live, chosen off the main thread
  HelperManager helpers;
  InferenceActivity activity;
  HelperManagerInferenceHost inferenceHost;
  ModelManager model;
  SettingsStore settings;
  LocalIndexSource indexSource;
  IndexMonitor monitor;
  UnavailableLocationSource location;
  UnavailableGeocoder geocoder;
  PlaceProvider place;
  MainThreadPlaceAccess placeAccess;
  MainThreadModelControl modelControl;
  std::optional<ConversationStore> history;

  // The phone link.
  DeviceIdentity identity;
  PairingStore pairing;
  PhoneLinkMonitor linkMonitor;
  LiveTurns turns;
  std::unique_ptr<ServiceAdvertiser> advertiser;
  RendezvousPeerCloud peerCloud;  // follows the account saved in the Devices tab
  PairingCloud pairingCloud;
  CandidatePublisher publisher;
  PunchThread punchThread;
  std::shared_ptr<PunchListener> punch;
  AgentServer server;

  // The launch's seams over the objects above.
  HelperManagerLaunch helpersLaunch;
  ModelManagerLaunch modelLaunch;
  AgentServerLaunch serverLaunch;
  StoredPairing pairedPhone;
  OnboardingLaunchCheck tour;
  // Whether the message database can be read: one monitor for the whole run, shared by the
  // tour, the chat tab's banner and the settings window.
  PermissionMonitor permissions;

  // Set before the app is made: what the launch runs for the three early diagnostics.
  struct Diagnostics {
    std::function<void()> punch;
    std::function<void()> phoneLink;
    std::function<void()> model;
  };
  // Builds the app: runs the launch sequence. Call once, after setting the diagnostics.
  HalyardApp& launch(Diagnostics diagnostics);

  BackendFactory makeBackend;

 private:
  std::vector<std::string> arguments_;
  std::unique_ptr<HalyardApp> app_;
};

}  // namespace halyard

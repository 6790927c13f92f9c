#include "halyard/app/runtime/app_runtime.h"

#include <iterator>

#include "common/hub_environment.h"
#include "common/trim.h"

#include "halyard/phonelink/rendezvous/pairing_session.h"
#include "halyard/phonelink/rendezvous/rendezvous_settings.h"
#include "halyard/phonelink/stun/stun_servers.h"

namespace halyard {

namespace {

// The hub the machine names (a mirror, a longer read time-out, no hub at all), as the hub's own
// clients and the helpers' downloads read it, and the models offered where it refuses the
// catalogue's.
ModelManager::Options modelOptions(const Defaults& defaults) {
  ModelManager::Options options;
  options.downloader = ModelDownloader::hubOptions(common::hub_environment());
  if (const auto named = defaults.string(defaults_keys::modelFallbackRepos)) {
    std::string_view rest = *named;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view repo = common::trim(rest.substr(0, comma));
      if (!repo.empty()) options.fallbackRepos.emplace_back(repo);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  } else {
    options.fallbackRepos.assign(std::begin(ModelManager::kDefaultFallbackRepos),
                                 std::end(ModelManager::kDefaultFallbackRepos));
  }
  return options;
}

}  // namespace

AppRuntime::AppRuntime(AppPaths appPaths, std::vector<std::string> arguments, const std::filesystem::path& executable)
    : paths(std::move(appPaths)),
      defaults(paths.defaultsFile()),
      secrets(openAppSecretStore(paths.appData(),
                                 [this](const std::string& text) {
                                   main.post([this, text] {
                                     bus.post(notifications::secretsNotice, {{"text", QString::fromStdString(text)}});
                                   });
                                 })),
      vault(defaults, identityKeyFile(paths), [] { return openSecretServiceStore(); }, main),
      helpers(HelperManager::Services{paths, *secrets, hardware, clock, workers, main},
              // activity is built next; the helpers ask it only once their ETL loop runs.
              appHelperOptions(paths, executable, activity)),
      activity(InferenceActivity::Services{paths, clock, main}),
      inferenceHost(helpers),
      model(ModelManager::Services{paths, hardware, inferenceHost, clock, workers, main, bus}, modelOptions(defaults)),
      settings(SettingsStore::Services{paths, *secrets, hardware, helpers, bus, main,
                                       // No message engine on this computer: messages start off.
                                       [this] { return helpers.findHelperBinary("courier").has_value(); }}),
      indexSource(LocalIndexSource::Services{paths, *secrets, hardware}),
      monitor(IndexMonitor::Services{indexSource, workers, main, clock}, kIdlePoll, kBusyPoll),
      place(defaults, location, geocoder, clock, main),
      placeAccess(place, main),
      modelControl(model, main),
      identity(vault),
      pairing(defaults, bus, identity),
      linkMonitor(PhoneLinkMonitor::Services{pairing, bus, main, clock}),
      turns(LiveTurns::Services{main, workers, linkMonitor}),
      advertiser(makeServiceAdvertiser()),
      peerCloud(RendezvousSettings(paths.appData(), *secrets).load()),
      pairingCloud(peerCloud),
      publisher(identity, clock, localDeviceName(), &pairing),
      punchThread(clock),
      punch(PunchListener::create([this] {
        PunchListener::Services services{pairing,     bus,  pairingCloud, publisher, punchThread,
                                         main,        workers, clock,     stunServers(defaults)};
        services.onRendezvous = [this](std::optional<std::string> problem) {
          if (problem)
            linkMonitor.rendezvousFailed(std::move(*problem));
          else
            linkMonitor.rendezvousReached();
        };
        return services;
      }())),
      server(AgentServer::Services{pairing, indexSource, turns, linkMonitor, main, workers, *advertiser},
             [this] { return makeBackend(); }),
      helpersLaunch(helpers),
      modelLaunch(model),
      serverLaunch(server),
      pairedPhone(pairing),
      tour(defaults, paths),
      permissions(PermissionMonitor::Services{paths, bus, main, workers,
                                              [this](std::string_view service) { helpers.startETLLoop(service); }, {}}),
      arguments_(std::move(arguments)) {
  server.setPunchListener(punch);
  LocalAgentBackend::Services backendServices{paths, activity, modelControl, indexSource, placeAccess, helpers, clock};
  // The endpoints are read here, on the main thread, once: searches run on workers.
  backendServices.webSearch = [access = WebSearch::configuredAccess(defaults)](std::string_view query) {
    return WebSearch::run(query, access);
  };
  makeBackend = localBackendFactory(paths, *secrets, hardware, std::move(backendServices));
  auto opened = ConversationStore::openDefault(paths, clock);
  if (opened.ok()) history.emplace(std::move(opened).value());
}

AppRuntime::~AppRuntime() {
  // The app's store and turns go first: they hold work that reaches the objects below.
  app_.reset();
}

HalyardApp& AppRuntime::launch(Diagnostics diagnostics) {
  HalyardApp::Services services{main,
                                workers,
                                helpersLaunch,
                                modelLaunch,
                                serverLaunch,
                                pairedPhone,
                                tour,
                                history ? &*history : nullptr,
                                [this] { return model.state(); },
                                makeBackend,
                                onAboutToQuit,
                                std::move(diagnostics.punch),
                                std::move(diagnostics.phoneLink),
                                std::move(diagnostics.model),
                                &monitor,
                                &settings,
                                &permissions};
  app_ = std::make_unique<HalyardApp>(std::move(services), LaunchArguments{arguments_});
  followModelState(model, app_->store());
  app_->observeNotifications(bus);
  return *app_;
}

}  // namespace halyard

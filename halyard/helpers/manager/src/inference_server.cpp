// The local inference server: probing the app's inference address, starting tessel on a model
// folder, and the failure line of its log.

#include <QString>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "common/utf8.h"
#include "core.h"
#include "halyard/base/foundation/log.h"
#include "common/http/client.h"
#include "halyard/helpers/processes/helper_tools.h"

namespace halyard {
namespace {

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 7659;
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr auto kProbePause = std::chrono::seconds(2);
constexpr auto kStartDeadline = std::chrono::seconds(180);
// Counted in bytes, while kFailureTextLength counts user-perceived characters, so a failure text
// of 140 characters can take more than 140 bytes.
constexpr int64_t kLogWindow = 8192;
constexpr int kFailureTextLength = 140;
constexpr std::string_view kServerLog = "tessel-serve";

// The ids of a GET /v1/models body: "data" must be an array of entries with a string "id".
std::optional<std::vector<std::string>> listedModels(const std::string& body) {
  // With exceptions switched off, malformed JSON comes back as a discarded value, which is not an
  // object, so it leaves through the same check as a body of the wrong shape.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto data = json.find("data");
  if (data == json.end() || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& entry : *data) {
    // One bad entry rejects the whole list rather than being skipped. An empty array is accepted
    // and gives an empty list, which probeInference still reports as healthy.
    if (!entry.is_object()) return std::nullopt;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

// The last `count` user-perceived characters of the line.
std::string lastCharacters(const QString& line, int count) {
  // Walking back by grapheme boundaries keeps a letter together with its combining marks. With
  // "abc" and a count of 2 the position goes 3, 2, 1 and "bc" is returned; with a count of 3 the
  // last step reaches 0 and the whole line is returned.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, line);
  graphemes.toEnd();
  for (int i = 0; i < count; ++i) {
    if (graphemes.toPreviousBoundary() <= 0) return line.toStdString();
  }
  return line.mid(graphemes.position()).toStdString();
}

}  // namespace

std::pair<std::string, int> HelperManager::inferenceAddress() const {
  const QUrl url(QString::fromStdString(loadConfig().inferenceURL), QUrl::StrictMode);
  std::string host = url.isValid() && !url.host().isEmpty() ? url.host().toStdString() : std::string(kDefaultHost);
  const int port = url.isValid() ? url.port(kDefaultPort) : kDefaultPort;
  return {std::move(host), port};
}

InferenceProbe HelperManager::probeInference() const {
  const auto [host, port] = inferenceAddress();
  const bool ipv6 = host.find(':') != std::string::npos;
  common::http_client::Request request;
  request.url = "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/v1/models";
  request.total_timeout = kProbeTimeout;
  auto answer = common::http_client::send(request, &core_->life);
  if (!answer.ok()) {
    // Only a failed connection shows that nobody listens. Any other error, a timeout among them,
    // is taken as some other program holding the port.
    if (answer.error().kind == common::http_client::Error::Kind::cannotConnect) return {InferenceProbe::PortFree{}};
    return {InferenceProbe::PortConflict{}};
  }
  if (answer->status() != 200) return {InferenceProbe::PortConflict{}};
  auto ids = listedModels(answer->body);
  if (!ids) return {InferenceProbe::PortConflict{}};
  return {InferenceProbe::Healthy{std::move(*ids)}};
}

// Blocks the calling thread until the server answers, is given up, or the deadline passes. It must
// be called without core_->mutex held, since it takes that mutex itself and again through
// spawnChild.
InferenceStart HelperManager::startInferenceServer(const std::filesystem::path& modelFolder) {
  const auto binary = findHelperBinary("tessel");
  if (!binary) {
    logError(LogCategory::general, "cannot start the model server: no tessel program in the app's helpers folder, "
                                   "/usr/local/bin or ~/.local/bin");
    return {InferenceStart::GaveUp{"no tessel binary in the app's helpers folder", true}};
  }
  InferenceProbe first = probeInference();
  if (auto* healthy = std::get_if<InferenceProbe::Healthy>(&first.outcome))
    return {InferenceStart::AdoptedMeanwhile{std::move(healthy->ids)}};
  {
    // Clearing the mark has to come before the launch: the loop below would otherwise read the old
    // mark as the new server's failure. The block releases the mutex before spawnChild locks it.
    std::lock_guard lock(core_->mutex);
    core_->gaveUpEngines.erase("tessel");  // a server given up earlier may be tried again
  }
  const auto [host, port] = inferenceAddress();
  std::vector<std::string> args = {"serve",  "--model", modelFolder.string(), "--port",     std::to_string(port),
                                   "--host", host,      "--metrics",          "off",        "--log-cap-mb",
                                   "50",     "--max-ctx", "16384"};
  // The prompt cache's disk tier, under tessel's own home: the persona read at one launch is
  // read back at the next, and the stopped server writes what it holds in memory there.
  const int64_t diskGB = AppSettings::load(services_.paths).promptCacheDiskGB;
  if (diskGB > 0) args.insert(args.end(), {"--kv-ssd-cache-gb", std::to_string(diskGB)});
  // Nothing is returned from the launch, so the loop below learns the result by probing and by
  // watching gaveUpEngines. Count 0 gives the server the full number of relaunches.
  spawnChild({"tessel", *binary, args, std::string(kServerLog), "serve"}, 0);

  Clock& clock = services_.clock;
  const auto deadline = clock.wallNow() + kStartDeadline;
  while (true) {
    // The limit is checked once a round, and a round is a 2 s pause plus a probe of up to 2 s, so
    // a round begun at 179 s may end near 183 s. Cancelling core_->life ends the wait with the
    // same outcome as the deadline.
    if (clock.wallNow() >= deadline || core_->life.cancelled())
      return {InferenceStart::GaveUp{logFailureText(kServerLog)}};
    clock.sleepFor(kProbePause, core_->life);
    if (std::holds_alternative<InferenceProbe::Healthy>(probeInference().outcome)) return {InferenceStart::Started{}};
    // Taken after the probe, so no network wait happens under the mutex, and released at the end
    // of the round, so childExited can record an end during the next pause.
    std::lock_guard lock(core_->mutex);
    if (core_->gaveUpEngines.count("tessel") > 0) return {InferenceStart::GaveUp{logFailureText(kServerLog)}};
  }
}

// Returns nothing when the log cannot be opened or read, when its tail is not valid UTF-8, or when
// no line in the tail matches.
std::optional<std::string> HelperManager::logFailureText(std::string_view logName) const {
  auto fd = common::open_for_reading(services_.paths.logsDir() / (std::string(logName) + ".log"));
  if (!fd.ok()) return std::nullopt;
  // Only the tail is read: a log of 10000 bytes is read from offset 1808, so the first line seen
  // may be the end of a longer one.
  const off_t length = ::lseek(fd->get(), 0, SEEK_END);
  ::lseek(fd->get(), length > kLogWindow ? length - kLogWindow : 0, SEEK_SET);
  std::string tail;
  if (!common::read_chunks(fd->get(), [&](std::string_view piece) { tail.append(piece); return true; }).ok())
    return std::nullopt;
  if (!common::is_valid_utf8(tail)) return std::nullopt;
  std::string_view rest = tail;
  std::optional<std::string> chosen;
  while (!rest.empty()) {
    // Without a newline find() returns npos, and the clamp turns that into the rest of the text,
    // so an unfinished last line is examined too.
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) continue;
    const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    if (text.contains(QStringLiteral("error"), Qt::CaseInsensitive) || line.find("panic") != std::string_view::npos)
      chosen = lastCharacters(text, kFailureTextLength);  // the last such line wins
  }
  return chosen;
}

}  // namespace halyard

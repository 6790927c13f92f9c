/*
 * Runs six checks one after another and turns each outcome into a Check with a status, a detail
 * and sometimes a remedy. Problems reported through a Result or an error code become Warn or Fail
 * entries, so the caller gets a full list instead of an error. The checks share no state; those
 * that need the index directory work it out from the Config again. The embeddings and chat probes
 * send real requests and return a plain Result, which the calling check words as a verdict.
 * print_checks and any_failed then only read the finished list.
 */
#include "quarry/doctor/doctor.h"

#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "quarry/doctor/probes.h"
#include "quarry/embed/embedder.h"
#include "quarry/index/index_db.h"
#include "quarry/paths/paths.h"
#include "quarry/sidecar/sidecar.h"
#include "quarry/bert/catalogue.h"
#include "quarry/bert/model_cache.h"
#include "quarry/bert/sentence_encoder.h"
#include "quarry/llm/llm_client.h"
#include "quarry/transcribe/media_audio.h"
#include "quarry/transcribe/model_files.h"

namespace quarry::doctor {
namespace {

// Bounds the model listing and the embeddings request as a whole, but only the connecting phase of
// the chat probe, which has its own total limit.
constexpr std::chrono::seconds kEndpointTimeLimit{3};
// Less free space than this beside the index is reported as a failure.
constexpr uint64_t kLowIndexSpace = 64'000'000;
constexpr std::string_view kRemoteFix = "use a local endpoint or set [privacy] allow_remote_endpoints = true";

Check verdict(std::string name, CheckStatus status, std::string detail, std::optional<std::string> fix = {}) {
  return Check{std::move(name), status, std::move(detail), std::move(fix)};
}

// Opening the directory tests that it exists and can be read in a single call, and errno then
// selects the remedy.
Check source_root(const Config& config) {
  constexpr const char* kName = "source root";
  auto expanded = expand_tilde(config.source.root);
  if (!expanded.ok())
    return verdict(kName, CheckStatus::Fail, expanded.error().display(), "check [source] root");
  const std::string path = expanded->string();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    // Saved at once, because the string building below may allocate memory and change errno.
    const int error = errno;
    if (error == ENOENT)
      return verdict(kName, CheckStatus::Fail, path + " does not exist",
                     "create it, or set [source] root if your documents live elsewhere");
    if (error == EACCES || error == EPERM)
      return verdict(kName, CheckStatus::Fail, path + " exists but reading it was denied",
                     "give your user read access to it and to the folders above it (chmod u+rx); the systemd "
                     "user units run as your user, with the same access");
    return verdict(kName, CheckStatus::Fail, "could not read " + path + ": " + std::strerror(error),
                   "check [source] root");
  }
  (void)::readdir(dir);
  ::closedir(dir);
  return verdict(kName, CheckStatus::Ok, path + " is readable");
}

// Returns the first problem found, the gravest first: a database that will not open, then a nearly
// full disk, then held-back removals. The later verdicts all start from the same detail text, so
// the counts are shown even when the check fails.
Check index(const Config& config) {
  constexpr const char* kName = "index";
  constexpr const char* kFix = "check permissions on the index directory, or move [index] database_path";
  auto expanded = expand_tilde(config.index.database_path);
  if (!expanded.ok())
    return verdict(kName, CheckStatus::Fail, expanded.error().display(), "check [index] database_path");
  const std::string path = expanded->string();
  auto db = IndexDb::open(*expanded);
  if (!db.ok())
    return verdict(kName, CheckStatus::Fail, "could not open " + path + ": " + db.error().message(), kFix);
  // A count that cannot be read is shown as 0 and does not fail the check.
  auto count = [&](std::string_view table) { return db->count(table).value_or(0); };
  std::string by_status;
  // Joins the groups with commas, so counts of 12 and 3 read "12 <status>, 3 <status>". If the
  // query fails, the parentheses in the detail stay empty.
  if (auto statuses = db->status_counts(); statuses.ok()) {
    for (const auto& [status, n] : *statuses)
      by_status += (by_status.empty() ? "" : ", ") + std::to_string(n) + " " + status;
  }
  const std::string detail = path + " — " + std::to_string(count("files")) + " files (" + by_status + "), " +
                             std::to_string(count("chunks")) + " chunks, " + std::to_string(count("embeddings")) +
                             " embedded";
  // A full disk fails every write of the next scan; say so before it does.
  struct statvfs fs {};
  // Asks about the folder, whose file system holds the database. If the call itself fails, the
  // space test is skipped and the check goes on.
  if (::statvfs(expanded->parent_path().c_str(), &fs) == 0) {
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. With 10,000
    // blocks of 4096 bytes that is 40,960,000 bytes, under the limit, and the message says 40 MB.
    // The cast comes first so that the product is computed in 64 bits.
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes < kLowIndexSpace)
      return verdict(kName, CheckStatus::Fail,
                     detail + "; the disk holding it has only " + std::to_string(free_bytes / 1'000'000) +
                         " MB free, too little for the next scan to store what it reads",
                     "free some space on that disk, or move [index] database_path to a disk with room");
  }
  // A failed query counts as nothing held back.
  const uint64_t held_back = db->held_back_removals().value_or(0);
  if (held_back > 0)
    return verdict(kName, CheckStatus::Warn,
                   detail + "; " + std::to_string(held_back) +
                       " file(s) the last scan no longer saw are held back from removal and still searchable",
                   "if the source root was unmounted or unreadable, fix that and scan again; if the files were "
                   "really deleted, run `quarry scan --force-removals`");
  return verdict(kName, CheckStatus::Ok, detail);
}

// Calls Sidecar::ensure on the "bin" folder of the index directory, so a good verdict means the
// helper was made ready during this call, not merely that a file was found.
Check ocr_sidecar(const Config& config) {
  constexpr const char* kName = "ocr sidecar";
  auto dir = config.index_dir();
  if (!dir.ok())
    return verdict(kName, CheckStatus::Fail, dir.error().display(), "check [index] database_path");
  auto helper = Sidecar::ensure(*dir / "bin");
  if (!helper.ok())
    return verdict(kName, CheckStatus::Fail, helper.error().display(),
                   "PDF/image extraction will fail; check permissions on the index directory");
  return verdict(kName, CheckStatus::Ok, "OCR helper (poppler + Tesseract) materialized and answering");
}

// The order of the tests matters: a disabled feature is reported as Ok before anything else is
// examined, and the model name is checked before a path is built from it. Missing ffmpeg hides the
// state of the model file, since that test returns first.
Check transcription(const Config& config, const DoctorOptions& options) {
  constexpr const char* kName = "transcription";
  const std::string& name = config.transcription.whisper_model;
  if (!config.transcription.enabled)
    return verdict(kName, CheckStatus::Ok, "disabled — media files stay pending");
  // Only the name's form is tested here; whether the file exists is looked at further down.
  if (auto plain = transcribe::check_model_name(name); !plain.ok())
    return verdict(kName, CheckStatus::Fail, plain.error().display(),
                   "set [transcription] whisper_model to a model name such as large-v3-turbo");
  if (!ffmpeg_runs(options.ffmpeg))
    return verdict(kName, CheckStatus::Warn, "ffmpeg not found — audio/video files will error",
                   "sudo apt install ffmpeg, or set [transcription] enabled = false");
  auto dir = config.index_dir();
  if (!dir.ok()) return verdict(kName, CheckStatus::Fail, dir.error().display(), "check [index] database_path");
  const std::filesystem::path file = transcribe::model_path(*dir / "models", name);
  // With an error code the file test does not throw; a path that cannot be examined counts as
  // absent and leads to the "not downloaded yet" warning.
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    // The scan loads what is there; a file cut short fails every media file.
    if (auto whole = transcribe::check_model_file(file); !whole.ok())
      return verdict(kName, CheckStatus::Fail,
                     "whisper model " + name + " at " + file.string() + " is damaged: " + whole.error().display(),
                     "the next media scan moves it aside and downloads it again, which needs the network; without "
                     "the network, " + transcribe::manual_placement(*dir / "models", name));
    return verdict(kName, CheckStatus::Ok,
                   "ffmpeg present; whisper model " + name + " present and whole at " + file.string());
  }
  return verdict(kName, CheckStatus::Warn,
                 "ffmpeg present; whisper model " + name +
                     " not downloaded yet — the first media scan downloads it, which needs the network",
                 "without the network, " + transcribe::manual_placement(*dir / "models", name));
}

// The text in double quotes with JSON escapes, as a debugging print shows it.
std::string quoted(const std::string& text) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. A configured value holding a stray byte can therefore still be shown.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One embeddings request of one short text, as the scan sends them.
Result<void> probe_embeddings(const EmbeddingsConfig& e) {
  // The caller must have made sure base_url is set, as it is dereferenced without a test. Trailing
  // slashes go first, so a base ending in "/v1//" leads to "/v1/embeddings".
  std::string base = *e.base_url;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/embeddings";
  // The input goes out as an array with one string, not as a bare string.
  const nlohmann::json body = {{"model", e.model}, {"input", {"quarry doctor"}}};
  auto answer = http::post_json(url, body.dump(), bearer_headers(e.api_key), request_options(url, kEndpointTimeLimit));
  if (!answer.ok()) return common::fail(std::move(answer).error().context("no answer from " + url));
  if (!is_success(answer->status)) return common::fail(Error(url + " answered " + http_status_text(answer->status)));
  // Parsing with exceptions off yields a discarded value for text that is not JSON. It fails
  // is_object() below, so such a reply ends in the same error as one without a vector.
  const auto reply = nlohmann::json::parse(answer->body, nullptr, false);
  // Each test guards the next: on a const json value, operator[] with a missing key is undefined
  // behaviour, so contains() has to come before each lookup. Only the first element is examined,
  // and its numbers are not.
  const bool has_vector = reply.is_object() && reply.contains("data") && reply["data"].is_array() &&
                          !reply["data"].empty() && reply["data"][0].is_object() &&
                          reply["data"][0].contains("embedding") && reply["data"][0]["embedding"].is_array() &&
                          !reply["data"][0]["embedding"].empty();
  if (!has_vector) return common::fail(Error(url + " answered without an embedding vector"));
  return {};
}

}  // namespace

// Branches on the provider name. The embedded provider is judged from the files on disk, the
// openai-compatible one by a live request, and debug-hash always earns a warning. Any other name
// falls through to the failure at the end.
Check embeddings_check(const Config& config) {
  constexpr const char* kName = "embeddings";
  const EmbeddingsConfig& e = config.embeddings;
  if (e.provider == "embedded") {
    // The catalogue entry is needed to work out the model's folder, so an unknown name ends the
    // check here.
    const bert::ModelSpec* model = bert::find_model(e.model);
    if (model == nullptr)
      return verdict(kName, CheckStatus::Fail, "unsupported embedded model " + quoted(e.model),
                     "set [embeddings] model to one of " + bert::supported_model_names());
    auto dir = config.index_dir();
    if (!dir.ok()) return verdict(kName, CheckStatus::Fail, dir.error().display(), "check [index] database_path");
    const std::filesystem::path folder = bert::model_folder(*dir / "models", *model);
    // An incomplete folder is only a warning, because the next scan can download the weights. A
    // complete one that will not open is a failure.
    if (bert::model_folder_complete(folder)) {
      // The scan opens the model; a file cut short or not a model fails it there.
      if (auto opened = bert::SentenceEncoder::open(folder, e.model); !opened.ok())
        return verdict(kName, CheckStatus::Fail,
                       "embedded/" + e.model + ": the model in " + folder.string() +
                           " cannot be loaded: " + opened.error().display(),
                       "delete the folder; the next scan downloads the model again, which needs the network");
      return verdict(kName, CheckStatus::Ok, "embedded/" + e.model + " (weights present in " + folder.string() + ")");
    }
    return verdict(kName, CheckStatus::Warn,
                   "embedded/" + e.model +
                       ": weights not downloaded yet — until the next scan downloads them (which needs the network) "
                       "search is keyword only",
                   "run `quarry scan` with network access, or set [embeddings] provider = \"openai-compatible\" "
                   "with a local embeddings server");
  }
  if (e.provider == "debug-hash")
    return verdict(kName, CheckStatus::Warn,
                   "debug-hash provider — deterministic test vectors, no semantic quality",
                   "set [embeddings] provider = \"embedded\" for real search");
  if (e.provider == "openai-compatible") {
    if (!e.base_url)
      return verdict(kName, CheckStatus::Fail, "openai-compatible provider with no base_url",
                     "set [embeddings] base_url");
    // The permission is tested before the probe, so the check sends nothing to a remote server
    // that the configuration does not allow. The loopback test comes first and needs no
    // permission.
    if (is_loopback_url(*e.base_url) || config.privacy.allow_remote_endpoints) {
      if (auto probed = probe_embeddings(e); !probed.ok())
        return verdict(kName, CheckStatus::Fail, "openai-compatible via " + *e.base_url + ": " + probed.error().display(),
                       "start the embeddings server, or fix [embeddings] base_url and model; until then search is "
                       "keyword only");
      return verdict(kName, CheckStatus::Ok, "openai-compatible via " + *e.base_url + " (answered with a vector)");
    }
    return verdict(kName, CheckStatus::Fail,
                   *e.base_url + " is not loopback and remote endpoints are not allowed",
                   std::string(kRemoteFix));
  }
  return verdict(kName, CheckStatus::Fail, "unknown provider " + quoted(e.provider),
                 "use \"embedded\", \"openai-compatible\", or \"debug-hash\"");
}

namespace {

// A chat of one token, as short as a request can be; the time limit allows a model to load.
Result<void> probe_chat(const Config& config, std::chrono::milliseconds limit) {
  // Connecting gets the short limit, so a host that does not respond is given up on early, while
  // the total leaves time for loading a model.
  LlmLimits limits;
  limits.connect = kEndpointTimeLimit;
  limits.total = limit;
  // TRY returns early with the error when no client can be made from the configuration; the caller
  // then reports it as a failed chat.
  const LlmClient client = TRY(LlmClient::from_config(config, limits));
  nlohmann::json body = {{"messages", {{{"role", "user"}, {"content", "Reply with OK."}}}},
                         {"max_tokens", 1},
                         {"temperature", 0}};
  // An unset model name is left out of the request, not sent as an empty string.
  if (!config.llm.model.empty()) body["model"] = config.llm.model;
  // The condition below recognises an empty reply by the client's message text. If that wording
  // changes in the client, a server that answers with empty text will be reported as failing the
  // chat.
  auto replied = client.post_completions(body);
  // A one-token reply may be empty text; the server answered, which is what is checked.
  if (!replied.ok() && replied.error().display().find("returned empty content") == std::string::npos)
    return common::fail(std::move(replied).error());
  return {};
}

// Only a remote address without permission is a Fail. The other problems are warnings, since
// plain-text indexing works without this server. The steps go from cheap to costly: permission,
// model list, configured names, then a chat.
Check llm_endpoint(const Config& config, const DoctorOptions& options) {
  constexpr const char* kName = "llm endpoint";
  std::string base = config.llm.base_url;
  while (base.ends_with('/')) base.pop_back();
  if (!is_loopback_url(base) && !config.privacy.allow_remote_endpoints)
    return verdict(kName, CheckStatus::Fail, base + " is not loopback and remote endpoints are not allowed",
                   std::string(kRemoteFix));
  auto answer = get_models(base, config.llm.api_key, kEndpointTimeLimit);
  if (answer.ok() && is_success(answer->status)) {
    // The number counts all elements of the list, including those without an id, so it can be
    // larger than the number of names compared below.
    const std::string listed = base + " answered (" + std::to_string(model_count(answer->body)) + " models)";
    const std::vector<std::string> ids = model_ids(answer->body);
    for (const std::string* wanted : {&config.llm.model, &config.llm.vision_model}) {
      // Skips a name that is unset or listed, and compares nothing when the server gave no usable
      // ids. With ids a and b, model a and vision_model c, the first pass continues and the second
      // warns about c.
      if (wanted->empty() || ids.empty() || std::find(ids.begin(), ids.end(), *wanted) != ids.end()) continue;
      return verdict(kName, CheckStatus::Warn, listed + " but does not list the model \"" + *wanted + "\"",
                     "set [llm] model (and vision_model) to one of the server's models, or load that model in the "
                     "server");
    }
    // Listing models is not answering a chat: a server can do the one and stall on the other.
    if (auto chatted = probe_chat(config, options.chat_probe_limit); !chatted.ok())
      return verdict(kName, CheckStatus::Warn, listed + " but a one-token chat failed: " + chatted.error().display(),
                     "check that the server has a chat model loaded; until it answers, enrichment and ask wait "
                     "and documents stay pending");
    return verdict(kName, CheckStatus::Ok, listed + " and answered a one-token chat");
  }
  // The server was reached but refused the request, so the remedy is a key and not starting the
  // server.
  if (answer.ok() && (answer->status == 401 || answer->status == 403))
    return verdict(kName, CheckStatus::Warn, base + " rejected our credentials",
                   "set [llm] api_key (LM Studio: Developer → API token)");
  // Other non-2xx statuses and transport failures share one verdict; this text tells them apart.
  const std::string why = answer.ok() ? http_status_text(answer->status) : answer.error().display();
  return verdict(kName, CheckStatus::Warn, base + " not reachable: " + why,
                 "start the LLM server (LM Studio / Ollama) — only needed for enrichment, not for plain-text "
                 "indexing");
}

}  // namespace

DoctorOptions default_options() {
  // The chat limit keeps the default given in the struct; only ffmpeg has to be looked up.
  DoctorOptions options;
  options.ffmpeg = transcribe::find_ffmpeg();
  return options;
}

std::vector<Check> run_checks(const Config& config, const DoctorOptions& options) {
  // A braced list is evaluated from left to right, so the checks run in the order they are listed.
  // They run one at a time, so their time limits add up when several servers are slow.
  return {source_root(config), index(config),       ocr_sidecar(config), transcription(config, options),
          embeddings_check(config),  llm_endpoint(config, options)};
}

void print_checks(std::ostream& out, const std::vector<Check>& checks) {
  for (const auto& check : checks) {
    // Each label is four characters wide, so the check names line up.
    std::string_view column;
    switch (check.status) {
      case CheckStatus::Ok:
        column = "ok  ";
        break;
      case CheckStatus::Warn:
        column = "warn";
        break;
      case CheckStatus::Fail:
        column = "FAIL";
        break;
    }
    out << "[" << column << "] " << check.name << ": " << check.detail << "\n";
    // Seven spaces match the width of "[ok  ] ", which puts the arrow right under the check's
    // name.
    if (check.fix) out << "       ↳ " << *check.fix << "\n";
  }
}

// Warnings do not count as failures, and an empty list gives false.
bool any_failed(const std::vector<Check>& checks) {
  for (const auto& check : checks)
    if (check.status == CheckStatus::Fail) return true;
  return false;
}

}  // namespace quarry::doctor

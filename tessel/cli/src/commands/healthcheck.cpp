/*
 * Runs a series of checks on a server, its models, its metrics database and the host, and prints
 * each result as a line of text or JSON. Each check turns its own failures into a CheckLine
 * instead of stopping the run, and run_healthcheck emits the lines in a fixed order while
 * collecting the names of the red ones. Those names alone decide the closing aggregate line and
 * the exit status; informational lines never do. Paths, disk space, memory, the metrics recorder,
 * the smoke probe and the output stream come in through Host, so they can be replaced, while the
 * claim, HTTP, model and database checks do their work directly.
 */
#include "common/trim.h"
#include "tessel/cli/commands/healthcheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <utility>

#include "common/fd.h"
#include "common/json_record.h"
#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "common/utf8.h"
#include "tessel/cli/commands/info.h"
#include "tessel/core/paths.h"
#include "tessel/metrics/schema.h"
#include "tessel/loader/shards.h"
#include "tessel/server/claim/claim.h"
#include "tessel/server/registry/registry.h"
#include "tessel/server/registry/registry_file.h"

namespace tessel::commands::healthcheck {
namespace {

constexpr const char* kTarget = "tessel::commands::healthcheck";
// Bounds each wait on its own, be it the connect, one send or one receive, and not the exchange as
// a whole.
constexpr int kSocketTimeoutMs = 5000;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Must be called straight after the failing call, since a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// An unsigned decimal number of the type's range, an optional leading "+" accepted.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars does not accept a leading plus, so one is taken off here; a second one, as in
  // "++5", is refused by the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: 70000 is out of range for a 16-bit type and sets ec, while "200x"
  // parses without error but stops before the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// --- claim ---------------------------------------------------------------------------------

// Liveness goes by the claim's lock, the rule the claim itself follows: a file left by a dead
// server whose process id now belongs to some other process is not a live claim.
bool claim_held(const std::filesystem::path& claim_file) {
  auto alive = server::claim::holder_alive(claim_file);
  // Failing to find out counts the same as not held.
  return alive.ok() && alive.value();
}

// --- http ----------------------------------------------------------------------------------

common::Result<common::UniqueFd, std::error_code> connect_with_timeout(const sockaddr_in& addr) {
  // Opened non-blocking so that connect returns at once and poll can bound the wait; a blocking
  // connect could hang far longer. The UniqueFd closes the socket on every early return.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return common::fail(last_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the attempt is still under way; any other error is final.
    if (errno != EINPROGRESS) return common::fail(last_error());
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, kSocketTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return common::fail(last_error());
    if (ready == 0) return common::fail(std::make_error_code(std::errc::timed_out));
    // Writable only means that the attempt has ended. Its result is in SO_ERROR, so a refused
    // connection shows up here and not in poll.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return common::fail(last_error());
    if (so_error != 0) return common::fail(std::error_code(so_error, std::generic_category()));
  }
  // Blocking from here on, bounded by the socket timeouts.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears just the one flag and keeps the others as they were.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The division leaves whole seconds, 5000 ms giving 5. A constant below 1000 would give 0, which
  // for these socket options means no timeout at all.
  timeval tv{kSocketTimeoutMs / 1000, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a connection closed by the
// peer into an error instead of a SIGPIPE that would end the process. An expired send timeout
// arrives as EAGAIN and is reported as timed_out.
common::Result<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(errno == EAGAIN ? std::make_error_code(std::errc::timed_out) : last_error());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Collects bytes until the peer closes the connection; no Content-Length is looked at, so it
// relies on the request asking for a close. If the peer goes quiet, the receive timeout ends the
// wait as timed_out.
common::Result<std::string, std::error_code> read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(errno == EAGAIN ? std::make_error_code(std::errc::timed_out) : last_error());
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The first `max` bytes, cut back to the last whole character.
std::string_view head_bytes(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = 0;
  while (end < max) {
    const size_t len = common::utf8_sequence_length(text, end);
    // Stops at a character that would cross the limit: with max 80, a three-byte character
    // starting at byte 79 is dropped and 79 bytes remain. A length of 0 also stops the loop, which
    // could not advance otherwise.
    if (len == 0 || end + len > max) break;
    end += len;
  }
  return text.substr(0, end);
}

// Whether the text holds "ok", a colon, at most one space and true.
bool says_ok(std::string_view text) {
  constexpr std::string_view kKey = "\"ok\":";
  // A plain text search, not a JSON parse: it looks at the whole response, and an "ok" followed by
  // something else does not end the search, so a later match still counts.
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::string_view rest = text.substr(at + kKey.size());
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.substr(0, 4) == "true") return true;
  }
  return false;
}

// Takes the second word of the first line as the status, so "HTTP/1.0 200 OK" gives 200. The first
// word is skipped unread. A line with fewer than two words, or a second word that is not a 16-bit
// number, gives nothing.
std::optional<uint16_t> status_code(std::string_view response) {
  std::string_view line = response.substr(0, response.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; };
  size_t at = 0;
  for (int word = 0; word < 2; ++word) {
    while (at < line.size() && space(line[at])) ++at;
    const size_t start = at;
    while (at < line.size() && !space(line[at])) ++at;
    if (start == at) return std::nullopt;
    if (word == 1) return parse_unsigned<uint16_t>(line.substr(start, at - start));
  }
  return std::nullopt;
}

// --- models --------------------------------------------------------------------------------

std::string registry_detail_for_missing_tokenizer(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported as missing.
  return std::filesystem::exists(folder / "tokenizer.json", ec) ? "tokenizer.json present but failed to load"
                                                                 : "tokenizer.json missing";
}

// Turns a probe result into a check line. Only an unsupported architecture is informational; an
// inconclusive probe is red like a broken one, so it fails the run.
CheckLine smoke_line(const std::string& id, const Result<SmokeOutcome>& outcome) {
  const std::string name = "smoke:" + id;
  if (!outcome.ok()) return {name, CheckStatus::Red, "smoke probe error: " + outcome.error().display()};
  switch (*outcome) {
    case SmokeOutcome::Ok:
      return {name, CheckStatus::Green, "smoke probe verdict: ok"};
    case SmokeOutcome::Broken:
      return {name, CheckStatus::Red, "smoke probe verdict: broken (BrokenPunctLoop or BrokenNan)"};
    case SmokeOutcome::LoadFail:
      return {name, CheckStatus::Red, "smoke probe verdict: load-fail (supported arch failed to load)"};
    case SmokeOutcome::Inconclusive:
      return {name, CheckStatus::Red, "smoke probe verdict: inconclusive (too few steps to confirm)"};
    case SmokeOutcome::Unsupported:
      return {name, CheckStatus::Info, "smoke probe: skipped (architecture not supported by this build)"};
  }
  // Reached only by a value outside the enumerators, and red so that it cannot pass unnoticed.
  return {name, CheckStatus::Red, "smoke probe error: unknown outcome"};
}

// The smoke body of `tessel info --probe-smoke` on the GPU, its exit status read back as the
// outcome. Its report goes to standard error: standard output carries the check lines, one
// JSON object each by default, and must stay parseable.
Result<SmokeOutcome> real_smoke(const std::filesystem::path& model, metrics::EventRecorder& recorder) {
  InfoOptions options;
  options.model = model;
  options.probe_smoke = true;
  options.device = mlx::Device::Gpu;
  auto status = run_info(options, recorder, std::cerr);
  if (!status.ok()) {
    std::string text;
    // Joins the parts of the error chain into one line, outermost separator being ": ", so that
    // "a", "b", "c" reads "a: b: c".
    for (const std::string& part : status.error().chain()) text += (text.empty() ? "" : ": ") + part;
    return common::fail(Error::model(std::move(text)));
  }
  switch (*status) {
    case 0:
      return SmokeOutcome::Ok;
    case 1:
      return SmokeOutcome::Broken;
    case 3:
      return SmokeOutcome::LoadFail;
    case 5:
      return SmokeOutcome::Unsupported;
    // Any status without a case of its own, such as 2 or 4, lands here and ends up as a red line.
    default:
      return SmokeOutcome::Inconclusive;
  }
}

common::Result<uint64_t, std::error_code> statvfs_free_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return common::fail(last_error());
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, more than 32 bits
  // hold.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace

std::string_view status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Green:
      return "green";
    case CheckStatus::Red:
      return "red";
    case CheckStatus::Info:
      return "info";
  }
  return "info";
}

// Renders one result as a single line ending in a newline. In JSON form each line is a complete
// object, so a reader can parse the output line by line as it arrives.
std::string CheckLine::render(bool human) const {
  if (human) {
    std::string upper(status_text(status));
    // Plain ASCII arithmetic, valid because status_text returns only the letters a to z; a name
    // with a space or digit would come out garbled.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    return name + ": " + upper + " \xE2\x80\x94 " + detail + "\n";
  }
  std::string out = "{\"check\":";
  common::json::append_quoted(out, name);
  out += ",\"status\":";
  common::json::append_quoted(out, status_text(status));
  out += ",\"detail\":";
  common::json::append_quoted(out, detail);
  return out + "}\n";
}

// Builds the closing line from the red check names. With db and http red, the human form is
// "aggregate: FAIL: db, http", and the JSON form has status "red" with both names in red_checks.
// With none red, the array is present but empty.
std::string render_aggregate(const std::vector<std::string>& red_checks, bool human) {
  if (human) {
    if (red_checks.empty()) return "aggregate: OK\n";
    std::string out = "aggregate: FAIL: ";
    for (size_t i = 0; i < red_checks.size(); ++i) out += (i > 0 ? ", " : "") + red_checks[i];
    return out + "\n";
  }
  std::string out = "{\"check\":\"aggregate\",\"status\":";
  out += red_checks.empty() ? "\"green\"" : "\"red\"";
  out += ",\"red_checks\":[";
  for (size_t i = 0; i < red_checks.size(); ++i) {
    if (i > 0) out += ',';
    common::json::append_quoted(out, red_checks[i]);
  }
  return out + "]}\n";
}

// Wires Host to the real system and to standard output. The members are callables, so nothing is
// looked up or opened until a check calls them.
Host Host::real() {
  Host host;
  host.claim_path = server::claim::claim_path;
  host.metrics_dir = paths::metrics_dir;
  host.logs_dir = paths::logs_dir;
  host.free_bytes = statvfs_free_bytes;
  host.read_mem = proc_status::read_proc_mem;
  host.open_recorder = [](std::string_view run_id) -> Result<std::shared_ptr<metrics::EventRecorder>> {
    auto recorder = metrics::EventRecorder::open(run_id);
    // The recorder reports its own error type, which is converted to the Error that the smoke path
    // displays.
    if (!recorder.ok()) return common::fail(Error::other(recorder.error().message()));
    return std::move(recorder).value();
  };
  host.smoke = real_smoke;
  host.out = &std::cout;
  return host;
}

// Goes from the file's presence to its text, its pid and finally its lock, and reports the first
// step that fails. The pid serves only for the messages; whether the server lives is decided by
// claim_held.
CheckLine check_claim(uint16_t port, const std::filesystem::path& claim_file) {
  const std::string file = claim_file.string();
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present here and fails at the
  // read instead.
  if (::lstat(claim_file.c_str(), &st) != 0) return {"claim", CheckStatus::Red, "claim file " + file + " not found"};
  auto text = server::claim::read_claim_text(claim_file);
  if (!text.ok()) return {"claim", CheckStatus::Red, "cannot read claim file: " + text.error().message()};
  // The body may be quoted in the result line, which has to remain valid text.
  if (!common::is_valid_utf8(*text))
    return {"claim", CheckStatus::Red, "cannot read claim file: stream did not contain valid UTF-8"};
  const std::string_view body = common::trim(*text);
  const std::optional<uint32_t> pid = parse_unsigned<uint32_t>(body);
  if (!pid)
    return {"claim", CheckStatus::Red, "claim file body is not a valid PID: " + common::json::debug_quoted(body)};
  if (!claim_held(claim_file))
    return {"claim", CheckStatus::Red, "claim file exists (pid=" + std::to_string(*pid) + ") but process is not alive"};
  COMMON_LOG(common::LogLevel::Debug, kTarget, "claim check: process alive",
             {common::LogField::number("port", port), common::LogField::number("pid", *pid)});
  return {"claim", CheckStatus::Green, "port=" + std::to_string(port) + " pid=" + std::to_string(*pid) + " alive"};
}

// Sends one health request to the loopback address and judges the status code. Connecting,
// writing, reading and parsing each have their own red message, so the line tells how far the
// exchange got.
CheckLine check_http(uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string port_text = std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto fd = connect_with_timeout(addr);
  if (!fd.ok()) return {"http", CheckStatus::Red, "TCP connect to " + address + ": " + fd.error().message()};
  // HTTP/1.0 with "Connection: close" asks the server to close after answering, which is the end
  // that read_to_end waits for.
  const std::string request = "GET /health HTTP/1.0\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  if (auto sent = write_all(fd->get(), request); !sent.ok())
    return {"http", CheckStatus::Red, "HTTP write to " + address + ": " + sent.error().message()};
  auto response = read_to_end(fd->get());
  if (!response.ok())
    return {"http", CheckStatus::Red, "HTTP read from " + address + ": " + response.error().message()};
  if (!common::is_valid_utf8(*response))
    return {"http", CheckStatus::Red, "HTTP read from " + address + ": stream did not contain valid UTF-8"};
  const std::optional<uint16_t> status = status_code(*response);
  if (!status)
    return {"http", CheckStatus::Red,
            "port=" + port_text + " unexpected response: " + common::json::debug_quoted(head_bytes(*response, 80))};
  // Only 200 will do; other success codes such as 204 are red as well.
  if (*status != 200)
    return {"http", CheckStatus::Red, "port=" + port_text + " HTTP " + std::to_string(*status) + " (expected 200)"};
  // The body affects just the wording: a 200 without the ok marker is still green.
  return {"http", CheckStatus::Green,
          "port=" + port_text + (says_ok(*response) ? " HTTP 200 ok=true" : " HTTP 200 (body check skipped)")};
}

// What can be told of the weights without loading them: every shard the index names is there,
// at least as long as its header says, and its tensors tile its data section exactly; every
// tensor the index names is in its shard.
CheckLine check_weights(const std::string& id, const std::filesystem::path& folder) {
  const std::string name = "weights:" + id;
  auto index = loader::load_shard_index(folder);
  if (!index.ok()) return {name, CheckStatus::Red, index.error().display()};
  auto shards = loader::ShardSet::open(folder, *index);
  if (!shards.ok()) return {name, CheckStatus::Red, shards.error().display()};
  uint64_t bytes = 0;
  size_t tensors = 0;
  // Holds its own copies of the names, because each header goes away at the end of its loop pass
  // while the index is compared afterwards.
  std::map<std::string, std::set<std::string>> names_by_shard;
  for (const auto& [shard_name, handle] : shards->shards) {
    auto header = handle.safetensors();
    if (!header.ok()) return {name, CheckStatus::Red, (folder / shard_name).string() + ": " + header.error().display()};
    for (auto tensor : header->names()) names_by_shard[shard_name].emplace(tensor);
    tensors += header->size();
    bytes += handle.bytes().size();
  }
  for (const auto& [tensor, shard_name] : index->weight_map) {
    // operator[] creates an empty set for a shard name not seen above, so its tensors are reported
    // as lacking rather than looked up out of bounds.
    if (!names_by_shard[shard_name].contains(tensor)) {
      return {name, CheckStatus::Red,
              (folder / shard_name).string() + " lacks tensor " + tensor + " that the index names"};
    }
  }
  // An empty index and empty shards would agree with each other and pass the loop above, so the
  // absence of tensors is tested separately.
  if (tensors == 0) return {name, CheckStatus::Red, "no tensors in the safetensors files of " + folder.string()};
  return {name, CheckStatus::Green,
          "files=" + std::to_string(shards->shards.size()) + " tensors=" + std::to_string(tensors) +
              " bytes=" + std::to_string(bytes)};
}

// Uses the last meaningful path component. A trailing slash yields an empty component and "." adds
// nothing, so "/models/foo/" and "/models/foo/." both give foo. A path such as "/" or one ending
// in ".." has no usable name and gives "(unknown)".
std::string model_display_id(const std::filesystem::path& folder) {
  std::string last;
  for (const auto& part : folder) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    last = text;
  }
  if (last.empty() || last == ".." || !common::is_valid_utf8(last)) return "(unknown)";
  return last;
}

// Loads all folders into one registry, then emits a registry line and a weights line per folder,
// in the order given. The weights are checked even when the tokenizer or template is red, but not
// when the folder has no registry entry.
std::vector<CheckLine> check_models(const std::vector<std::filesystem::path>& folders) {
  const server::ModelRegistry registry = server::ModelRegistry::from_paths(folders);
  std::vector<CheckLine> lines;
  for (const auto& folder : folders) {
    const std::string id = model_display_id(folder);
    const std::string name = "registry:" + id;
    const server::ModelEntry* entry = registry.get(server::model_id_for_path(folder));
    if (entry == nullptr) {
      lines.emplace_back(name, CheckStatus::Red, "config.json failed to load for " + folder.string());
      continue;
    }
    // The tokenizer is looked at first, so if the template is unusable too, only the tokenizer is
    // reported.
    if (!entry->tokenizer) {
      lines.emplace_back(name, CheckStatus::Red,
                         registry_detail_for_missing_tokenizer(entry->path) + ": " + entry->tokenizer_problem);
    } else if (!entry->chat_template) {
      // Such a folder loads, but answers no chat request.
      lines.emplace_back(name, CheckStatus::Red, "chat template unusable: " + entry->template_problem);
    } else {
      lines.emplace_back(name, CheckStatus::Green, "arch=" + entry->architecture + " tokenizer=ok template=true");
    }
    lines.push_back(check_weights(id, entry->path));
  }
  return lines;
}

CheckLine check_db(const std::filesystem::path& db) {
  const std::string shown = db.string();
  std::error_code ec;
  // Tested before opening, because SQLite can create a missing database on open, which would hide
  // that the file was not there.
  if (!std::filesystem::exists(db, ec)) return {"db", CheckStatus::Red, "DB file not found: " + shown};
  auto conn = metrics::schema::open(db);
  if (!conn.ok()) return {"db", CheckStatus::Red, "cannot open DB " + shown + ": " + conn.error().message()};
  // A lambda, so that TRY returns from it with an SQL error that becomes a red line below. SQLite
  // reads the file lazily, and this query makes it do so, which exposes a file that is not a
  // database.
  auto version = [&]() -> common::sqlite::SqlResult<int64_t> {
    auto stmt = TRY(conn->prepare("PRAGMA schema_version"));
    if (!TRY(stmt.step())) return common::fail(common::sqlite::Error{SQLITE_ERROR, "query returned no rows"});
    return stmt.int64(0);
  }();
  if (!version.ok()) return {"db", CheckStatus::Red, "PRAGMA schema_version failed: " + version.error().message};
  auto count = [&]() -> common::sqlite::SqlResult<int64_t> {
    auto stmt = TRY(conn->prepare("SELECT COUNT(*) FROM observations"));
    if (!TRY(stmt.step())) return common::fail(common::sqlite::Error{SQLITE_ERROR, "query returned no rows"});
    return stmt.int64(0);
  }();
  // A failed count does not turn the check red: a readable database without the observations table
  // is still green, with the reason in place of the number.
  const std::string observations = count.ok() ? std::to_string(*count) : "n/a (schema not initialized)";
  return {"db", CheckStatus::Green, "schema_version=" + std::to_string(*version) + " observations=" + observations};
}

// Compares the free space of the filesystem holding dir with the minimum. Space exactly equal to
// the minimum is green.
CheckLine check_disk(std::string_view label, const std::filesystem::path& dir, uint64_t min_disk_gb,
                     const Host& host) {
  const std::string name = "disk:" + std::string(label);
  const std::string shown = dir.string();
  // A C string ends at the first NUL, so statvfs would be asked about a shorter, different path.
  if (shown.find('\0') != std::string::npos)
    return {name, CheckStatus::Red, "invalid path for statvfs: " + common::json::debug_quoted(shown)};
  auto free = host.free_bytes(dir);
  if (!free.ok()) return {name, CheckStatus::Red, "statvfs(" + shown + ") failed: " + free.error().message()};
  // Rounded down to whole GiB and used only in the text: 10.9 GiB free shows as 10, while the
  // verdict compares bytes.
  const uint64_t free_gb = *free / kGiB;
  // In bytes, so that a huge minimum cannot wrap around.
  const bool below = min_disk_gb > UINT64_MAX / kGiB || *free < min_disk_gb * kGiB;
  if (below)
    return {name, CheckStatus::Red,
            shown + " free_gb=" + std::to_string(free_gb) + " below min_disk_gb=" + std::to_string(min_disk_gb)};
  return {name, CheckStatus::Green, shown + " free_gb=" + std::to_string(free_gb)};
}

// Purely informational: neither a failed reading nor a large value can turn the run red. The
// figures are in units of 1024 * 1024 bytes.
CheckLine check_mem(const Host& host) {
  auto mem = host.read_mem();
  if (!mem.ok()) return {"mem", CheckStatus::Info, "read_proc_mem failed: " + mem.error().display()};
  constexpr double kMiB = 1024.0 * 1024.0;
  return {"mem", CheckStatus::Info,
          "phys_footprint=" + one_decimal(static_cast<double>(mem->phys_footprint_bytes) / kMiB) +
              "MB rss=" + one_decimal(static_cast<double>(mem->rss_bytes) / kMiB) + "MB"};
}

// Runs the checks that the options call for and returns 0 if none is red and 1 otherwise. The
// error string is kept for a registry file that cannot be loaded, which ends the run before the
// aggregate line.
common::Result<int, std::string> run_healthcheck(const Options& options, const Host& host) {
  std::ostream& out = *host.out;
  std::vector<std::string> red;
  // Every check line goes through here, so none can be printed without being counted. The flush
  // shows finished checks while a slow one, such as the smoke probe, is running.
  auto emit = [&](const CheckLine& line) {
    out << line.render(options.human) << std::flush;
    if (line.status == CheckStatus::Red) red.push_back(line.name);
  };

  if (options.port) {
    emit(check_claim(*options.port, host.claim_path(*options.port)));
    emit(check_http(*options.port));
  }

  std::vector<std::filesystem::path> folders;
  // A registry takes precedence, and options.model is then ignored. With neither given, no
  // registry, weights or smoke lines appear.
  if (options.registry) {
    auto config = server::RegistryConfig::from_file(*options.registry);
    if (!config.ok()) return common::fail("load registry " + options.registry->string() + ": " + config.error());
    for (const auto& entry : config->models) folders.emplace_back(entry.path);
  } else if (options.model) {
    folders.push_back(*options.model);
  }

  if (!folders.empty()) {
    for (const CheckLine& line : check_models(folders)) emit(line);
    if (!options.full) {
      // One line stands for all folders, so that the output shows the probe was left out and did
      // not simply pass.
      emit({"smoke", CheckStatus::Info, "skipped (--full not set)"});
    } else {
      for (const auto& folder : folders) {
        const std::string id = model_display_id(folder);
        // Each folder gets a recorder of its own, named after its display id. If it cannot be
        // opened, that folder is red and the others are still probed.
        auto recorder = host.open_recorder("healthcheck-smoke-" + id);
        if (!recorder.ok()) {
          emit({"smoke:" + id, CheckStatus::Red, "could not open metrics sink: " + recorder.error().display()});
          continue;
        }
        emit(smoke_line(id, host.smoke(folder, **recorder)));
      }
    }
  }

  emit(check_db(options.db));

  const std::pair<const char*, std::function<std::filesystem::path()>> dirs[] = {{"metrics", host.metrics_dir},
                                                                                  {"logs", host.logs_dir}};
  for (const auto& [label, dir_of] : dirs) {
    std::filesystem::path dir = dir_of();
    std::error_code ec;
    // A directory that does not exist yet cannot be measured, so the current directory is used
    // instead. The label stays the same, but the detail text then shows ".".
    if (!std::filesystem::exists(dir, ec)) dir = ".";
    emit(check_disk(label, dir, options.min_disk_gb, host));
  }

  emit(check_mem(host));

  // Comes last, since the list of red names is complete only after every check has been emitted.
  out << render_aggregate(red, options.human) << std::flush;
  return red.empty() ? 0 : 1;
}

}  // namespace tessel::commands::healthcheck

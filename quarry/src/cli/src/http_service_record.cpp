/*
 * Keeps a small file in the index folder that says where an HTTP service listens and which process
 * runs it. The service writes it once it is bound and removes it when it ends, while `connect`
 * reads it to find the address. A process that dies abruptly leaves its file behind, so a reader
 * believes it only after checking that the process is alive and looks like an HTTP service.
 */
#include "quarry/cli/http_service_record.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/read_file.h"

namespace quarry::cli {
namespace {

struct Record {
  std::string address;
  pid_t pid = 0;
};

// Without an index folder there is no record: writing then succeeds without doing anything, and
// looking up finds no service.
std::optional<std::filesystem::path> record_path(const Config& config) {
  auto dir = config.index_dir();
  if (!dir.ok()) return std::nullopt;
  return *dir / "serve-http";
}

std::optional<Record> read_record(const std::filesystem::path& path) {
  auto text = common::read_whole_file(path);
  if (!text.ok()) return std::nullopt;
  const std::string& content = *text;
  const size_t line = content.find('\n');
  if (line == std::string::npos || line == 0) return std::nullopt;
  Record record{content.substr(0, line)};
  const std::string_view rest = std::string_view(content).substr(line + 1);
  const size_t end = rest.find('\n');
  const std::string_view digits = rest.substr(0, end);
  auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), record.pid);
  if (ec != std::errc() || stop != digits.data() + digits.size() || record.pid <= 0) return std::nullopt;
  return record;
}

// The process exists and is a quarry service (its id may have been reused since).
bool serving(pid_t pid) {
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto cmdline = common::read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline.ok()) return false;
  bool serve = false, http = false;
  // Arguments in cmdline are separated by NUL bytes. Both `serve` and `--http` must appear as
  // arguments of their own, so a stdio service doesn't match.
  for (size_t start = 0; start < cmdline->size();) {
    const size_t end = cmdline->find('\0', start);
    const std::string_view arg =
        std::string_view(*cmdline).substr(start, end == std::string::npos ? std::string::npos : end - start);
    serve = serve || arg == "serve";
    http = http || arg == "--http" || arg.starts_with("--http=");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return serve && http;
}

}  // namespace

Result<void> record_http_service(const Config& config, std::string_view address) {
  const auto path = record_path(config);
  if (!path) return {};
  const std::string content = std::string(address) + "\n" + std::to_string(::getpid()) + "\n";
  auto written = common::write_file_atomic(*path, content, common::AtomicWriteOptions{0600});
  if (!written.ok()) return common::fail(Error(written.error().text(*path)));
  return {};
}

void forget_http_service(const Config& config) {
  const auto path = record_path(config);
  if (!path) return;
  auto record = read_record(*path);
  // Another service may have overwritten the record since, so only a record carrying this
  // process's own id is removed.
  if (record && record->pid == ::getpid()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

std::optional<std::string> running_http_service(const Config& config) {
  const auto path = record_path(config);
  if (!path) return std::nullopt;
  auto record = read_record(*path);
  if (!record || !serving(record->pid)) return std::nullopt;
  return record->address;
}

}  // namespace quarry::cli

// Downloading and proving one large generated file from a loopback model hub, next to the two
// yardsticks it is held to: libcurl alone fetching the same file into nothing from the same
// server (against the transfer and its writes, which end with the last progress call), and
// sha256sum reading the downloaded file (against the downloader's proof of it). Resident
// memory growth is the peak during the download over the figure before it.
//
//   model_download_bench [bytes=1073741824] [repeats=3]
//
// One line: model_download bytes=… download_mb_s=… curl_mb_s=… download_time_ratio=…
// curl_same_reads_mb_s=… curl_to_file_mb_s=… write_mb_s=… download_and_proof_mb_s=… verify_mb_s=…
// sha256sum_mb_s=… verify_ratio=… rss_growth_mb=…
// For reference only: curl_same_reads_mb_s is libcurl alone reading as much at a time as the
// downloader does, curl_to_file_mb_s libcurl writing the same file to disk, write_mb_s the bytes
// written from memory alone (the disk side of a download).
// Goals: download_time_ratio ≤ 1.25, verify_ratio ≥ 0.9, rss_growth_mb < 16.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/proc_memory.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "halyard/helpers/downloader/model_downloader.h"
#include "halyard/base/foundation/clock.h"
#include "testkit/fake_model_hub.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

int64_t argument(int argc, char** argv, const std::string& name, int64_t fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with(name + "=")) return std::stoll(arg.substr(name.size() + 1));
  }
  return fallback;
}

template <class Fn>
double seconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The kernel holds back a writer while much of the page cache waits to be written out; the
// generated source must not be that backlog while the download writes its own copy.
void flushToDisk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) std::fprintf(stderr, "could not flush %s\n", file.c_str());
  if (fd >= 0) ::close(fd);
}

// Writes `bytes` of varied content and returns its SHA-256.
std::string generate(const fs::path& file, int64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  common::Sha256Stream sha;
  std::string piece(1 << 20, '\0');
  uint64_t state = 88172645463325252ull;
  for (int64_t written = 0; written < bytes;) {
    for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(piece.data() + i, &state, 8);
    }
    const auto n = static_cast<size_t>(std::min<int64_t>(bytes - written, static_cast<int64_t>(piece.size())));
    out.write(piece.data(), static_cast<std::streamsize>(n));
    sha.update(std::string_view(piece.data(), n));
    written += static_cast<int64_t>(n);
  }
  out.close();
  flushToDisk(file);
  return sha.finish_hex();
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

size_t append(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// libcurl alone into nothing, or into a file when one is named (for reference); with its
// default read size unless one is given.
double curlAlone(const std::string& url, const fs::path& file = {}, long readBytes = 0) {
  CURL* curl = curl_easy_init();
  if (readBytes > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, readBytes);
  std::FILE* out = file.empty() ? nullptr : std::fopen(file.c_str(), "wb");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, out != nullptr ? append : discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const double took = seconds([&] {
    curl_easy_perform(curl);
    if (out != nullptr) std::fclose(out);
  });
  curl_easy_cleanup(curl);
  if (!file.empty()) fs::remove(file);
  return took;
}

// The same number of bytes written from memory into a new file beside the download, 1 MiB at a
// time: what the disk side alone costs. On a thread of its own, as the downloader writes: the
// kernel paces each writer by what that thread itself dirtied before.
double writeAlone(const fs::path& file, int64_t bytes) {
  const std::string piece(1 << 20, 'w');
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  double took = 0;
  std::thread([&] {
    took = seconds([&] {
      for (int64_t written = 0; fd >= 0 && written < bytes;) {
        const auto n =
            static_cast<size_t>(std::min<int64_t>(bytes - written, static_cast<int64_t>(piece.size())));
        if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) break;
        written += static_cast<int64_t>(n);
      }
    });
  }).join();
  if (fd >= 0) ::close(fd);
  fs::remove(file);
  return took;
}

double sha256sum(const fs::path& file) {
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  return seconds([&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  });
}

uint64_t statusField(std::string_view name) {
  auto text = common::read_whole_file("/proc/self/status");
  return text.ok() ? common::proc_kib_field(*text, name).value_or(0) : 0;
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t bytes = argument(argc, argv, "bytes", int64_t{1} << 30);
  const int repeats = static_cast<int>(argument(argc, argv, "repeats", 3));
  curl_global_init(CURL_GLOBAL_DEFAULT);

  testkit::TempDir dir("model-download-bench");
  const fs::path source = dir / "source.bin";
  const std::string sha = generate(source, bytes);
  testkit::FakeModelHub hub;
  testkit::FakeModelHub::Entry entry;
  entry.path = "model.safetensors";
  entry.file = source;
  entry.lfs = true;
  entry.oid = sha;
  hub.add(entry);
  const std::string url = hub.baseURL() + "/" + hub.repo() + "/resolve/" + hub.revision() + "/model.safetensors";

  halyard::SystemClock clock;
  halyard::ModelDownloader downloader({.hubBaseURL = hub.baseURL()}, clock);
  const auto files = downloader.listFiles(hub.repo(), hub.revision(), common::CancelFlag());
  if (!files.ok()) {
    std::fprintf(stderr, "listing failed: %s\n", files.error().description().c_str());
    return 1;
  }

  // Best of the repeats, the four measures interleaved so that the load hits them alike.
  double curlReadsBest = 1e30, writeBest = 1e30, curlFileBest = 1e30, curlBest = 1e30, downloadBest = 1e30,
         provedBest = 1e30, verifyBest = 1e30, sumBest = 1e30;
  uint64_t growth = 0;  // bytes
  for (int r = 0; r < repeats; ++r) {
    curlBest = std::min(curlBest, curlAlone(url));
    curlReadsBest = std::min(curlReadsBest, curlAlone(url, {}, halyard::ModelDownloader::kReadBytes));
    writeBest = std::min(writeBest, writeAlone(dir / "write.bin", bytes));
    curlFileBest = std::min(curlFileBest, curlAlone(url, dir / "curl.bin"));

    const fs::path folder = dir / ("run" + std::to_string(r));
    resetPeakMemory();
    const uint64_t before = statusField("VmRSS");
    bool ok = true;
    // The transfer ends with the last write's progress call; the proof of the file follows.
    auto lastWrite = std::chrono::steady_clock::now();
    const auto start = std::chrono::steady_clock::now();
    ok = downloader
             .download(hub.repo(), hub.revision(), *files, folder,
                       [&](const halyard::DownloadProgress&) { lastWrite = std::chrono::steady_clock::now(); },
                       common::CancelFlag())
             .ok();
    const auto end = std::chrono::steady_clock::now();
    downloadBest = std::min(downloadBest, Seconds(lastWrite - start).count());
    provedBest = std::min(provedBest, Seconds(end - start).count());
    growth = std::max<uint64_t>(growth, statusField("VmHWM") - std::min(before, statusField("VmHWM")));
    if (!ok) {
      std::fprintf(stderr, "download failed\n");
      return 1;
    }
    const fs::path target = folder / "model.safetensors";
    verifyBest = std::min(verifyBest, seconds([&] { (void)halyard::ModelDownloader::verify(target, (*files)[0]); }));
    sumBest = std::min(sumBest, sha256sum(target));
    fs::remove_all(folder);
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "model_download bytes=%lld download_mb_s=%.0f curl_mb_s=%.0f download_time_ratio=%.2f "
      "curl_same_reads_mb_s=%.0f curl_to_file_mb_s=%.0f write_mb_s=%.0f download_and_proof_mb_s=%.0f "
      "verify_mb_s=%.0f sha256sum_mb_s=%.0f verify_ratio=%.2f rss_growth_mb=%.1f\n",
      static_cast<long long>(bytes), mb / downloadBest, mb / curlBest, downloadBest / curlBest,
      mb / curlReadsBest, mb / curlFileBest, mb / writeBest, mb / provedBest, mb / verifyBest, mb / sumBest,
      sumBest / verifyBest, static_cast<double>(growth) / (1 << 20));
  return 0;
}

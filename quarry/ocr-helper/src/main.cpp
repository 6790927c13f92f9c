// ocr-helper: answers one command about a PDF or a picture with one JSON line.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ocr_helper/core.h"

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The reply and the message are the only output: what the libraries print about damaged
  // files or their own settings goes nowhere.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Lowered only: a stricter limit set by whoever started the helper stays.
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > ocr_helper::kAddressSpaceLimit)) {
    limit.rlim_cur = ocr_helper::kAddressSpaceLimit;
    ::setrlimit(RLIMIT_AS, &limit);
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto platform = ocr_helper::make_system_platform();
  const ocr_helper::Outcome outcome = ocr_helper::run(args, *platform);
  write_all(outcome.status == 0 ? out : err, outcome.status == 0 ? outcome.out : outcome.err);
  return outcome.status;
}

#include "tessel/cli/startup/panic_hook.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/log.h"
#include "tessel/cli/startup/tracing.h"

namespace tessel::panic_hook {
namespace {

constexpr const char* kTarget = "tessel::panic_hook";
constexpr const char* kMessage = "tessel panic";
constexpr const char* kUnknownFile = "<unknown>";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// A fixed buffer that text is appended to without allocating; what does not fit is cut.
struct Buf {
  char* data;
  size_t cap;
  size_t len = 0;

  void add(const char* text, size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(data + len, text, n);
    len += n;
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  void add_char(char c) { add(&c, 1); }
  void add_uint(uint64_t value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 || n < min_digits);
    while (n > 0) add_char(digits[--n]);
  }
  void add_hex(uintptr_t value) {
    add("0x");
    char digits[2 * sizeof(uintptr_t)];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value > 0);
    while (n > 0) add_char(digits[--n]);
  }
  // A JSON string body: quotes, backslashes and control characters escaped.
  void add_json(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        add_char('\\');
        add_char(static_cast<char>(c));
      } else if (c == '\n') {
        add("\\n");
      } else if (c == '\t') {
        add("\\t");
      } else if (c < 0x20) {
        add("\\u00");
        add_char("0123456789abcdef"[c >> 4]);
        add_char("0123456789abcdef"[c & 0xF]);
      } else {
        add_char(static_cast<char>(c));
      }
    }
  }
  void add_json(const char* text) { add_json(text, std::strlen(text)); }
};

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    n -= static_cast<size_t>(written);
  }
}

// What install() fixes for every later report; written before any handler can run.
struct Installed {
  char logs_dir[PATH_MAX] = {};
  bool backtrace = false;
  bool event_enabled = false;  // the log filter's verdict on the panic event
  bool colour = false;
  int log_fd = -1;
  char process_comm[17] = {};  // the name unnamed threads inherit
};
Installed g_installed;
std::once_flag g_install_once;

// The thread writing a report (0: none). One report at a time: a second crashing thread waits
// for the first; a crash inside a report on the same thread is not reported again.
std::atomic<long> g_reporter{0};

// Static so that a report needs no stack beyond the alternate signal stack's few kilobytes.
char g_backtrace_text[64 * 1024];
char g_report_text[2 * 1024];
char g_line[160 * 1024];
alignas(16) char g_alt_stack[64 * 1024];

struct RawReport {
  const char* payload;
  size_t payload_len;
  const char* file;
  uint32_t line;
  uint32_t column;
  char thread[32];
  size_t backtrace_len;  // bytes of g_backtrace_text, no trailing line feed
  bool has_backtrace;
};

void fill_thread_name(char (&out)[32]) {
  if (::syscall(SYS_gettid) == ::getpid()) {
    std::strcpy(out, "main");
    return;
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0' ||
      std::strcmp(name, g_installed.process_comm) == 0) {
    std::strcpy(out, "<unnamed>");
    return;
  }
  std::memcpy(out, name, sizeof name);
}

// Renders the current stack into g_backtrace_text through a pipe (backtrace_symbols_fd
// writes to a descriptor and allocates nothing).
void capture_backtrace(RawReport& report) {
  report.has_backtrace = false;
  report.backtrace_len = 0;
  if (!g_installed.backtrace) return;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::backtrace_symbols_fd(frames, count, pipe_fds[1]);
  ::close(pipe_fds[1]);
  size_t len = 0;
  while (len < sizeof g_backtrace_text) {
    const ssize_t n = ::read(pipe_fds[0], g_backtrace_text + len, sizeof g_backtrace_text - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(pipe_fds[0]);
  while (len > 0 && g_backtrace_text[len - 1] == '\n') --len;
  report.backtrace_len = len;
  report.has_backtrace = true;
}

// Writes the crash file whole: a temporary file renamed over "panic-<pid>.txt". Failures are
// ignored; the event has been emitted already.
void write_crash_file(const RawReport& report) {
  char path[PATH_MAX + 64];
  char temp[PATH_MAX + 96];
  Buf p{path, sizeof path - 1};
  p.add(g_installed.logs_dir);
  p.add("/panic-");
  p.add_uint(static_cast<uint64_t>(::getpid()));
  p.add(".txt");
  path[p.len] = '\0';
  Buf t{temp, sizeof temp - 1};
  t.add(path, p.len);
  t.add(".tmp");
  temp[t.len] = '\0';

  Buf text{g_report_text, sizeof g_report_text};
  text.add("payload: ");
  text.add(report.payload, report.payload_len);
  text.add("\nfile: ");
  text.add(report.file);
  text.add("\nline: ");
  text.add_uint(report.line);
  text.add("\ncol: ");
  text.add_uint(report.column);
  text.add("\nthread: ");
  text.add(report.thread);
  text.add("\n");

  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  write_all(fd, g_report_text, text.len);
  if (report.has_backtrace) {
    write_all(fd, g_backtrace_text, report.backtrace_len);
    write_all(fd, "\n", 1);
  }
  if (::close(fd) != 0 || ::rename(temp, path) != 0) ::unlink(temp);
}

// The event as both outputs would write it, built by hand: the signal path cannot go through
// the logging framework (it allocates and locks).
void write_event_lines(const RawReport& report) {
  if (!g_installed.event_enabled) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Civil date from days since the epoch (proleptic Gregorian), without gmtime's locks.
  const int64_t secs = now.tv_sec < 0 ? 0 : now.tv_sec;
  int64_t days = secs / 86400;
  const int64_t rem = secs % 86400;
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  auto timestamp = [&](Buf& b) {
    b.add_uint(static_cast<uint64_t>(year), 4);
    b.add_char('-');
    b.add_uint(static_cast<uint64_t>(month), 2);
    b.add_char('-');
    b.add_uint(static_cast<uint64_t>(day), 2);
    b.add_char('T');
    b.add_uint(static_cast<uint64_t>(rem / 3600), 2);
    b.add_char(':');
    b.add_uint(static_cast<uint64_t>(rem / 60 % 60), 2);
    b.add_char(':');
    b.add_uint(static_cast<uint64_t>(rem % 60), 2);
    b.add_char('.');
    b.add_uint(static_cast<uint64_t>(now.tv_nsec / 1000), 6);
    b.add_char('Z');
  };

  // The event's fields in order; the numbers are written as they stand in both forms.
  char line_text[24], column_text[24];
  Buf line_buf{line_text, sizeof line_text};
  line_buf.add_uint(report.line);
  Buf column_buf{column_text, sizeof column_text};
  column_buf.add_uint(report.column);
  struct Field {
    const char* name;
    const char* text;
    size_t len;
    bool number;
  };
  const Field fields[] = {
      {"payload", report.payload, report.payload_len, false},
      {"location.file", report.file, std::strlen(report.file), false},
      {"location.line", line_text, line_buf.len, true},
      {"location.column", column_text, column_buf.len, true},
      {"thread", report.thread, std::strlen(report.thread), false},
      {"backtrace", g_backtrace_text, report.backtrace_len, false},
  };
  const size_t field_count = report.has_backtrace ? std::size(fields) : std::size(fields) - 1;

  if (g_installed.log_fd >= 0) {
    Buf b{g_line, sizeof g_line - 2};
    b.add("{\"timestamp\":\"");
    timestamp(b);
    b.add("\",\"level\":\"ERROR\",\"fields\":{\"message\":\"");
    b.add(kMessage);
    b.add("\"");
    for (size_t i = 0; i < field_count; ++i) {
      b.add(",\"");
      b.add(fields[i].name);
      b.add("\":");
      if (fields[i].number) {
        b.add(fields[i].text, fields[i].len);
      } else {
        b.add_char('"');
        b.add_json(fields[i].text, fields[i].len);
        b.add_char('"');
      }
    }
    b.add("},\"target\":\"");
    b.add(kTarget);
    b.add("\"}");
    g_line[b.len++] = '\n';
    write_all(g_installed.log_fd, g_line, b.len);
  }

  Buf b{g_line, sizeof g_line - 1};
  const bool colour = g_installed.colour;
  if (colour) b.add("\x1b[2m");
  timestamp(b);
  if (colour) b.add("\x1b[0m");
  b.add(colour ? " \x1b[31mERROR\x1b[0m \x1b[2m" : " ERROR ");
  b.add(kTarget);
  b.add(":");
  if (colour) b.add("\x1b[0m");
  b.add(" ");
  b.add(kMessage);
  for (size_t i = 0; i < field_count; ++i) {
    b.add_char(' ');
    b.add(fields[i].name);
    b.add_char('=');
    b.add(fields[i].text, fields[i].len);
  }
  g_line[b.len++] = '\n';
  write_all(STDERR_FILENO, g_line, b.len);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// False when this thread is already writing a report.
bool lock_reports() {
  const long self = ::syscall(SYS_gettid);
  for (long expected = 0; !g_reporter.compare_exchange_weak(expected, self, std::memory_order_acquire);
       expected = 0) {
    if (expected == self) return false;
    const timespec pause = {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

void unlock_reports() { g_reporter.store(0, std::memory_order_release); }

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!lock_reports()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  char payload[96];
  Buf p{payload, sizeof payload};
  p.add("fatal signal ");
  p.add(signal_name(sig));
  if (sig != SIGABRT && info != nullptr) {
    p.add(" at address ");
    p.add_hex(reinterpret_cast<uintptr_t>(info->si_addr));
  }
  RawReport report{payload, p.len, kUnknownFile, 0, 0, {}, 0, false};
  fill_thread_name(report.thread);
  capture_backtrace(report);
  write_event_lines(report);
  write_crash_file(report);
  unlock_reports();
  // The handler was reset to the default action on entry: raising again ends the process
  // the way the signal would have, also when it was sent rather than caused by a fault.
  errno = saved_errno;
  ::raise(sig);
}

std::string current_exception_text() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
  }
  return "(non-string payload)";
}

void on_terminate() {
  if (!lock_reports()) {
    // Terminated again while reporting: end without a second report.
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  const std::string payload = current_exception_text();
  RawReport report{payload.data(), payload.size(), kUnknownFile, 0, 0, {}, 0, false};
  fill_thread_name(report.thread);
  capture_backtrace(report);
  std::vector<common::LogField> fields = {{"payload", payload},
                                          {"location.file", kUnknownFile},
                                          common::LogField::number("location.line", uint32_t{0}),
                                          common::LogField::number("location.column", uint32_t{0}),
                                          {"thread", report.thread}};
  if (report.has_backtrace)
    fields.push_back({"backtrace", std::string(g_backtrace_text, report.backtrace_len)});
  common::log(common::LogLevel::Error, kTarget, kMessage, std::move(fields));
  if (auto writer = startup::installed_log_writer()) writer->flush(std::chrono::seconds(1));
  write_crash_file(report);
  unlock_reports();
  // Reported once: the abort that follows must not be reported again as a signal.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void install_once(const std::filesystem::path& logs_dir) {
  const std::string dir = logs_dir.string();
  std::strncpy(g_installed.logs_dir, dir.c_str(), sizeof g_installed.logs_dir - 1);
  g_installed.backtrace = backtrace_enabled(std::getenv(kBacktraceVariable));
  g_installed.event_enabled = common::log_event_enabled(common::LogLevel::Error, kTarget);
  const char* no_colour = std::getenv("NO_COLOR");
  g_installed.colour = no_colour == nullptr || no_colour[0] == '\0';
  if (auto writer = startup::installed_log_writer()) g_installed.log_fd = writer->fd();
  ::prctl(PR_GET_NAME, g_installed.process_comm);

  // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // Stack overflows need a stack of their own to report on (the main thread's).
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(on_terminate);
}

}  // namespace

bool backtrace_enabled(const char* value) { return value != nullptr && std::strcmp(value, "0") != 0; }

void install(const std::filesystem::path& logs_dir) {
  std::call_once(g_install_once, [&] { install_once(logs_dir); });
}

}  // namespace tessel::panic_hook

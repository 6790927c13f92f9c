/*
 * Reads memory figures out of the text of /proc files. kib_field() finds one named line and
 * converts its value to bytes; the parsers for the process status and the machine total are built
 * on it. Only a missing resident size makes the status parse fail, while the other fields have
 * fallbacks.
 */
#include "tessel/core/mach_mem.h"

#include <unistd.h>

#include <charconv>

#include "common/read_file.h"

namespace tessel::mach_mem {
namespace {

// The kB value of a "Name:   1234 kB" line, in bytes.
std::optional<uint64_t> kib_field(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The colon must follow the name directly, so a name that is only the start of a longer one
    // does not match.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      size_t digits = value.find_first_of("0123456789");
      if (digits == std::string_view::npos) return std::nullopt;
      value.remove_prefix(digits);
      uint64_t kib = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
      if (ec != std::errc{}) return std::nullopt;
      // from_chars stops at the blank before the unit: "VmRSS:   1234 kB" gives 1234 * 1024 =
      // 1263616.
      return kib * 1024;
    }
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<ProcMem> parse_proc_status(std::string_view status) {
  auto rss = kib_field(status, "VmRSS");
  if (!rss) return common::fail(Error::other("/proc/self/status has no VmRSS line"));
  ProcMem mem;
  mem.rss_bytes = *rss;
  mem.virtual_bytes = kib_field(status, "VmSize").value_or(0);
  mem.internal_bytes = kib_field(status, "RssAnon").value_or(0);
  mem.external_bytes = kib_field(status, "RssFile").value_or(0);
  mem.compressed_bytes = kib_field(status, "VmSwap").value_or(0);
  // Without a recorded peak, the present resident size is the best lower bound.
  mem.peak_rss_bytes = kib_field(status, "VmHWM").value_or(mem.rss_bytes);
  auto anon = kib_field(status, "RssAnon");
  auto shmem = kib_field(status, "RssShmem");
  // Kernels without the split report only the resident total.
  mem.phys_footprint_bytes = anon ? *anon + shmem.value_or(0) + mem.compressed_bytes : mem.rss_bytes;
  return mem;
}

Result<ProcMem> read_proc_mem() {
  auto status = common::read_whole_file("/proc/self/status");
  if (!status.ok()) return common::fail(Error::other("read /proc/self/status failed: " + status.error().message()));
  return parse_proc_status(status.value());
}

std::optional<uint64_t> parse_meminfo_total(std::string_view meminfo) { return kib_field(meminfo, "MemTotal"); }

std::optional<uint64_t> physical_memory_bytes() {
  if (auto meminfo = common::read_whole_file("/proc/meminfo"); meminfo.ok())
    if (auto total = parse_meminfo_total(meminfo.value())) return total;
  // Used when /proc/meminfo is unreadable or gives no total. sysconf reports failure as -1, hence
  // the check before the casts to unsigned.
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace tessel::mach_mem

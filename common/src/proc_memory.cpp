/*
 * Works out the machine's physical memory in bytes, first from the MemTotal line of /proc/meminfo
 * and, when that can't be read or parsed, from sysconf's page count times its page size.
 */
#include "common/proc_memory.h"

#include <unistd.h>

#include <charconv>

#include "common/read_file.h"

namespace common {

std::optional<uint64_t> proc_kib_field(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The colon must follow the name directly, so asking for "Mem" does not match "MemTotal:".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      size_t digits = value.find_first_of("0123456789");
      if (digits == std::string_view::npos) return std::nullopt;
      value.remove_prefix(digits);
      uint64_t kib = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
      if (ec != std::errc{}) return std::nullopt;
      // The number is taken as KiB without looking at the unit: "MemTotal:  2048 kB" gives
      // 2097152.
      return kib * 1024;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_meminfo_total(std::string_view meminfo) {
  return proc_kib_field(meminfo, "MemTotal");
}

std::optional<uint64_t> physical_memory_bytes() {
  if (auto meminfo = read_whole_file("/proc/meminfo"); meminfo.ok())
    if (auto total = parse_meminfo_total(meminfo.value())) return total;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the casts below would turn into a huge size.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace common

#pragma once
// Memory figures read from /proc: the "Name:   1234 kB" fields of /proc/meminfo and
// /proc/<pid>/status, and the machine's installed memory.

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// The value of the line "Name: <n> kB" in such a text, in bytes.
std::optional<uint64_t> proc_kib_field(std::string_view text, std::string_view name);

// MemTotal in bytes from /proc/meminfo text.
std::optional<uint64_t> parse_meminfo_total(std::string_view meminfo);

// Installed memory: MemTotal of /proc/meminfo, else physical pages × page size.
std::optional<uint64_t> physical_memory_bytes();

}  // namespace common

#pragma once
// Memory probes: what the calling process holds (reported by the healthcheck, error bodies
// and the metrics endpoint) and how much memory the machine has. Read from /proc.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/proc_memory.h"
#include "tessel/core/error.h"

namespace tessel::proc_status {

// Byte counts of the calling process, from /proc/self/status.
struct ProcMem {
  uint64_t rss_bytes = 0;             // VmRSS: resident now
  uint64_t virtual_bytes = 0;         // VmSize
  uint64_t phys_footprint_bytes = 0;  // RssAnon + RssShmem + VmSwap: memory charged to the process
  uint64_t internal_bytes = 0;        // RssAnon: anonymous resident memory
  uint64_t compressed_bytes = 0;      // VmSwap: swapped out (the counterpart of compressed pages)
  uint64_t external_bytes = 0;        // RssFile: file-backed resident memory
  uint64_t peak_rss_bytes = 0;        // VmHWM: highest resident size so far
};

Result<ProcMem> read_proc_mem();

// The same from the text of a status file.
Result<ProcMem> parse_proc_status(std::string_view status);

// Installed memory, and MemTotal from /proc/meminfo text.
using common::parse_meminfo_total;
using common::physical_memory_bytes;

}  // namespace tessel::proc_status

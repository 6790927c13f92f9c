/*
 * Reads this process's memory figures from the kernel's status text. read_proc_mem fetches the
 * text and parse_proc_status does the rest, so parsing can be tried on any string. Only the
 * resident size is required; the other fields have fallbacks.
 */
#include "tessel/core/proc_status.h"

#include "common/read_file.h"

namespace tessel::proc_status {

Result<ProcMem> parse_proc_status(std::string_view status) {
  auto rss = common::proc_kib_field(status, "VmRSS");
  if (!rss) return common::fail(Error::other("/proc/self/status has no VmRSS line"));
  ProcMem mem;
  mem.rss_bytes = *rss;
  mem.virtual_bytes = common::proc_kib_field(status, "VmSize").value_or(0);
  mem.internal_bytes = common::proc_kib_field(status, "RssAnon").value_or(0);
  mem.external_bytes = common::proc_kib_field(status, "RssFile").value_or(0);
  mem.compressed_bytes = common::proc_kib_field(status, "VmSwap").value_or(0);
  // Falling back to the current resident size keeps the peak from being reported as 0.
  mem.peak_rss_bytes = common::proc_kib_field(status, "VmHWM").value_or(mem.rss_bytes);
  // Fetched again as an optional, because internal_bytes has already turned a missing line into 0
  // and the footprint must tell the two apart. With 120 kB anonymous, 10 kB shared and 5 kB
  // swapped, the footprint is 135 kB.
  auto anon = common::proc_kib_field(status, "RssAnon");
  auto shmem = common::proc_kib_field(status, "RssShmem");
  // Kernels without the split report only the resident total.
  mem.phys_footprint_bytes = anon ? *anon + shmem.value_or(0) + mem.compressed_bytes : mem.rss_bytes;
  return mem;
}

Result<ProcMem> read_proc_mem() {
  auto status = common::read_whole_file("/proc/self/status");
  if (!status.ok())
    return common::fail(Error::other("read /proc/self/status failed: " + status.error().message()));
  return parse_proc_status(status.value());
}

}  // namespace tessel::proc_status

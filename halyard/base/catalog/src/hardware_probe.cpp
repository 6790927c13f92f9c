/*
 * Asks the kernel for its machine name and the memory size on each call, and keeps nothing between
 * calls.
 */
#include "halyard/base/catalog/hardware_probe.h"

#include <sys/utsname.h>

#include <string_view>

#include "common/proc_memory.h"

namespace halyard {

MachineFacts SystemHardwareProbe::facts() const {
  MachineFacts facts;
  facts.system = MachineFacts::System::linux;
  utsname name{};
  if (::uname(&name) == 0) {
    const std::string_view machine = name.machine;
    if (machine == "x86_64") facts.processor = MachineFacts::Processor::x86_64;
    else if (machine == "aarch64" || machine == "arm64") facts.processor = MachineFacts::Processor::arm64;
    else facts.processor = MachineFacts::Processor::other;
  } else {
    // A failed uname counts as an unsupported processor.
    facts.processor = MachineFacts::Processor::other;
  }
  // An unknown size becomes 0, which is too little for either model.
  facts.memoryBytes = static_cast<int64_t>(common::physical_memory_bytes().value_or(0));
  return facts;
}

}  // namespace halyard

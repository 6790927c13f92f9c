#pragma once
// What the model catalogue needs to know about the machine: its system, processor, whether the
// app runs under processor translation, and its installed memory. The app reads the real
// machine (SystemHardwareProbe); tests describe the machine they want.

#include <cstdint>

namespace halyard {

struct MachineFacts {
  enum class System { linux, macOS };
  enum class Processor { x86_64, arm64, other };

  System system = System::linux;
  Processor processor = Processor::x86_64;
  bool translated = false;  // running under processor translation (macOS only)
  int64_t memoryBytes = 0;  // installed memory

  bool operator==(const MachineFacts&) const = default;
};

class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  virtual MachineFacts facts() const = 0;
};

// This machine: Linux, the processor the kernel reports (uname), memory from MemTotal of
// /proc/meminfo.
class SystemHardwareProbe final : public HardwareProbe {
 public:
  MachineFacts facts() const override;
};

// A machine described by the caller.
class FixedHardwareProbe final : public HardwareProbe {
 public:
  explicit FixedHardwareProbe(MachineFacts facts) : facts_(facts) {}
  MachineFacts facts() const override { return facts_; }
  void set(MachineFacts facts) { facts_ = facts; }

 private:
  MachineFacts facts_;
};

}  // namespace halyard

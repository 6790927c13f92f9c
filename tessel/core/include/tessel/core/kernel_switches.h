#pragma once
// The kernel switches: the process-wide choices of attention, KV-codec and matrix-product
// kernels. One row per switch names the environment variable and the command-line option that
// set it, what the variable's text means and what the switch chooses; `tessel info
// --list-kernel-switches` prints the rows with this process's values.
//
// The values live in one record. The environment is read into it once, on the first reading;
// the command line replaces values at start-up, before any model loads; the kernel paths read
// the record and hand its values to the kernels as arguments. Nothing here writes the
// environment, so a choice never travels through it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tessel::kernel_switches {

// Which codec cache types keep a bf16 copy of their rows past the end of prefill and decode over
// it. Default: the types the store flash kernel attends over decode over their stores, the other
// codec types over the copy; Always: every codec type keeps it; Never: none does.
enum class DecodeMirror : uint8_t { Default, Always, Never };

inline constexpr int32_t kTurboFlashDefaultMin = 4096;
inline constexpr int32_t kFusedQkDefaultMin = 512;
inline constexpr uint32_t kDefaultPagedKvPageTokens = 32;

// The values of every switch; a default-constructed record is what a process gets with no
// variable set and no option given.
struct KernelSwitches {
  bool turbo_flash = false;            // TurboFlash attention over the k8v4 flash buffers
  bool turbo_flash_lock = false;       // the flash steps stop writing the bf16 copy
  int32_t turbo_flash_min = kTurboFlashDefaultMin;  // positions a cache must exceed
  bool fused_qk = false;               // scores straight from a packed copy of the keys
  int32_t fused_qk_min = kFusedQkDefaultMin;        // positions from which it engages
  bool planar_flash_decode = false;    // planar-K decode by the flash kernel
  bool planar_fused_qk = true;         // planar-K decode by the fused Q·K kernel
  bool rot_k_fused = false;            // rotated-K encode and attention in one kernel each
  bool rotor_qjl = false;              // QJL residual on rotor keys (moves them to the host)
  bool sparse_attn = false;            // kept for a sparse-attention path; read by nothing
  DecodeMirror decode_mirror = DecodeMirror::Default;
  bool host_row_appends = true;        // short appends written straight into host rows
  bool paged_kv = false;               // k8v4, k8v8, planar and planar3 caches page
  uint32_t paged_kv_page_tokens = kDefaultPagedKvPageTokens;
  std::optional<bool> int8_prefill;    // absent: by the weights' group size
  std::optional<bool> bf16_prefill;    // absent: on
};

// One enumerator per switch; Count counts them.
enum class Switch : uint8_t {
  TurboFlash,
  TurboFlashLock,
  TurboFlashMin,
  FusedQk,
  FusedQkMin,
  PlanarFlashDecode,
  PlanarFusedQk,
  RotKFused,
  RotorQjl,
  SparseAttn,
  KvDecodeMirror,
  KvHostRowAppend,
  PagedKv,
  PagedKvPageTokens,
  Int8Prefill,
  Bf16Prefill,
  Count,
};

struct SwitchRow {
  Switch key;
  const char* name;      // the switch as listed
  const char* variable;  // its environment variable; empty when it has none
  const char* option;    // the command-line option that sets it; empty when none does
  const char* reads;     // what the variable's text gives (or the option's values)
  const char* chooses;   // what the switch decides
  // Stores the reading of the variable's text (nullptr: unset) into the record.
  void (*read)(const char* text, KernelSwitches& into);
  // The switch's value in a record, as listed.
  std::string (*shown)(const KernelSwitches& of);
};

std::span<const SwitchRow> switch_rows();
const SwitchRow& switch_row(Switch key);

// A record read from an environment: every switch with a variable takes its reading, the others
// their defaults. Readings that do not parse log a warning and keep the default.
using Getenv = std::function<const char*(const char*)>;
KernelSwitches from_environment(const Getenv& getenv);
KernelSwitches from_environment();

// The values of this process: the last record installed, else the process environment's, read
// once. The reference stays valid for the whole process; a later install makes a new record.
const KernelSwitches& current();
// Makes `switches` the values of this process: the command line's choices at start-up (before
// any kernel runs), tests and benchmarks between steps.
void install(const KernelSwitches& switches);

// Sets one value of the current record; returns the value before.
template <class T>
T set(T KernelSwitches::*field, T value) {
  KernelSwitches next = current();
  T before = next.*field;
  next.*field = value;
  install(next);
  return before;
}

// The command line's choice of a switch that is fixed once per process: the first call for
// `key` sets the value and returns true; later calls leave it and return false.
bool install_once(Switch key, const std::function<void(KernelSwitches&)>& apply);

}  // namespace tessel::kernel_switches

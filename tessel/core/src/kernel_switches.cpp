/*
 * Holds the process's kernel switches and the table that says how each one is read and shown.
 * from_environment() walks the table and lets each row with a variable set its field. current()
 * does this on first use and publishes the result through an atomic pointer; after that, readers
 * take no lock. install() publishes a whole new record, and install_once() publishes a copy of the
 * current one with a change applied, at most once per switch. Published records are not modified,
 * so a change always means a new record.
 */
#include "tessel/core/kernel_switches.h"

#include <atomic>
#include <cstdlib>
#include <forward_list>
#include <mutex>
#include <string_view>

#include "common/enum_rows.h"
#include "common/log.h"
#include "tessel/core/number_parse.h"

namespace tessel::kernel_switches {
namespace {

using common::LogField;
using common::LogLevel;

// Text of nothing but blanks gives an empty view. Otherwise a last non-blank character must exist,
// so the length cannot go wrong: for "  on " first is 2, the last is 3, and the length is 3 - 2 +
// 1 = 2.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The variables of the attention kernels are on for exactly "1".
bool exactly_one(const char* text) { return text != nullptr && std::string_view(text) == "1"; }

// The rotor residual's variable also takes the usual words for on, blanks around them allowed.
bool on_word(const char* text) {
  // An unset variable means off. The words below are compared case by case as written, so "ON"
  // does not count as on.
  if (text == nullptr) return false;
  const std::string_view t = trimmed(text);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// The product kernels' variables: an off word turns the kernel off, any other text on, and no
// text (or blanks) leaves the default.
std::optional<bool> product_choice(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view t = trimmed(text);
  // Blank text is treated like an unset variable. The empty optional keeps "nobody chose" apart
  // from an explicit on or off, and choice_text() shows the default for it.
  if (t.empty()) return std::nullopt;
  // The comparison is case-sensitive and every text outside these four words means on, so "off"
  // gives false while "1" and "OFF" give true.
  return !(t == "0" || t == "off" || t == "no" || t == "false");
}

// Unset or unreadable text gives the default and a negative number gives 0, so the result is never
// below 0 as long as the default is not.
int32_t turbo_flash_min(const char* text) {
  if (text == nullptr) return kTurboFlashDefaultMin;
  constexpr const char* kTarget = "tessel_kv_quant::turbo_flash_msl";
  // The text goes in untrimmed and parse_i32 accepts only a sign and digits, so " 512" ends in the
  // warning and the default.
  auto parsed = parse_i32(text);
  if (!parsed.ok()) {
    common::log(LogLevel::Warn, kTarget, "TESSEL_TURBO_FLASH_MIN: parse failed, using default",
                {{"value", text}, {"error", parsed.error()}, LogField::number("default", kTurboFlashDefaultMin)});
    return kTurboFlashDefaultMin;
  }
  // A negative number was readable, so it is brought to the nearest allowed value instead of being
  // replaced by the default: "-5" gives 0.
  if (*parsed < 0) {
    common::log(LogLevel::Warn, kTarget, "TESSEL_TURBO_FLASH_MIN: negative value clamped to 0",
                {LogField::number("value", *parsed)});
    return 0;
  }
  return *parsed;
}

int32_t fused_qk_min(const char* text) {
  if (text == nullptr) return kFusedQkDefaultMin;
  auto parsed = parse_i32(text);
  if (!parsed.ok()) {
    common::log(LogLevel::Warn, "tessel_kv_quant::kvcache::fused_qk_dispatch",
                "TESSEL_FUSED_QK_MIN: parse failed, using default",
                {{"value", text}, {"error", parsed.error()}, LogField::number("default", kFusedQkDefaultMin)});
    return kFusedQkDefaultMin;
  }
  // Any readable value is returned as it stands; there is no clamp here as there is in
  // turbo_flash_min().
  return *parsed;
}

// Only the exact texts "1" and "0" choose a side. Anything else, " 1" with its blank included,
// leaves the default without a warning.
DecodeMirror decode_mirror(const char* text) {
  if (text == nullptr) return DecodeMirror::Default;
  const std::string_view t(text);
  if (t == "1") return DecodeMirror::Always;
  if (t == "0") return DecodeMirror::Never;
  return DecodeMirror::Default;
}

std::string on_off(bool on) { return on ? "on" : "off"; }
// Shows an explicit choice as on or off, and by_default when none was made; a row must therefore
// pass the word that matches what its kernel does without a choice.
std::string choice_text(const std::optional<bool>& choice, const char* by_default) {
  return choice ? on_off(*choice) : std::string(by_default);
}
std::string mirror_text(DecodeMirror m) {
  switch (m) {
    case DecodeMirror::Default: return "default";
    case DecodeMirror::Always: return "always";
    case DecodeMirror::Never: return "never";
  }
  return "default";
}

// Fills the reader slot of rows that have no variable. from_environment() skips those rows, and a
// direct call would leave the switches unchanged.
void no_variable(const char*, KernelSwitches&) {}

using S = Switch;
using K = KernelSwitches;

// Each row holds the key, name, variable, flag, accepted values, purpose, reader and printer of a
// switch. An empty variable means the environment cannot set it. A reader receives null when its
// variable is unset and still assigns its field, so for those switches the reader decides the
// default, not the initial value in KernelSwitches: exactly_one(null) makes turbo_flash false.
constexpr SwitchRow kRows[] = {
    {S::TurboFlash, "turbo_flash", "TESSEL_TURBO_FLASH", "--turbo-flash (serve)", "on for exactly 1",
     "TurboFlash attention over the k8v4 flash buffers",
     [](const char* t, K& s) { s.turbo_flash = exactly_one(t); }, [](const K& s) { return on_off(s.turbo_flash); }},
    {S::TurboFlashLock, "turbo_flash_lock", "TESSEL_TURBO_FLASH_LOCK", "--turbo-flash-lock (serve)",
     "on for exactly 1", "TurboFlash steps stop writing the bf16 copy once the flash buffers are seeded",
     [](const char* t, K& s) { s.turbo_flash_lock = exactly_one(t); },
     [](const K& s) { return on_off(s.turbo_flash_lock); }},
    {S::TurboFlashMin, "turbo_flash_min", "TESSEL_TURBO_FLASH_MIN", "", "positions, 4096 by default, 0 for less",
     "positions a k8v4 cache must exceed before TurboFlash takes its steps",
     [](const char* t, K& s) { s.turbo_flash_min = turbo_flash_min(t); },
     [](const K& s) { return std::to_string(s.turbo_flash_min); }},
    {S::FusedQk, "fused_qk", "TESSEL_FUSED_QK", "--fused-qk", "on for exactly 1",
     "decode scores straight from a packed copy of the keys",
     [](const char* t, K& s) { s.fused_qk = exactly_one(t); }, [](const K& s) { return on_off(s.fused_qk); }},
    {S::FusedQkMin, "fused_qk_min", "TESSEL_FUSED_QK_MIN", "", "positions, 512 by default",
     "positions from which the fused Q·K path engages",
     [](const char* t, K& s) { s.fused_qk_min = fused_qk_min(t); },
     [](const K& s) { return std::to_string(s.fused_qk_min); }},
    {S::PlanarFlashDecode, "planar_flash_decode", "TESSEL_PLANAR_FLASH_DECODE", "--planar-flash-decode (serve)",
     "on for exactly 1", "planar-K decode steps by the flash-decode kernel",
     [](const char* t, K& s) { s.planar_flash_decode = exactly_one(t); },
     [](const K& s) { return on_off(s.planar_flash_decode); }},
    {S::PlanarFusedQk, "planar_fused_qk", "", "--planar-fused-qk", "on or off, on by default",
     "planar-K decode steps by the fused Q·K kernel", no_variable,
     [](const K& s) { return on_off(s.planar_fused_qk); }},
    {S::RotKFused, "rot_k_fused", "TESSEL_ROT_K_FUSED", "", "on for exactly 1",
     "rotated-K caches encode and attend in one kernel each",
     [](const char* t, K& s) { s.rot_k_fused = exactly_one(t); }, [](const K& s) { return on_off(s.rot_k_fused); }},
    {S::RotorQjl, "rotor_qjl", "TESSEL_ROTOR_QJL", "--rotor-qjl", "on for 1, on, yes or true",
     "QJL residual on rotor keys, which moves their encode and decode to the host",
     [](const char* t, K& s) { s.rotor_qjl = on_word(t); }, [](const K& s) { return on_off(s.rotor_qjl); }},
    {S::SparseAttn, "sparse_attn", "TESSEL_SPARSE_ATTN", "--sparse-attn", "on for exactly 1",
     "kept for a sparse-attention path; no kernel reads it",
     [](const char* t, K& s) { s.sparse_attn = exactly_one(t); }, [](const K& s) { return on_off(s.sparse_attn); }},
    {S::KvDecodeMirror, "kv_decode_mirror", "TESSEL_KV_DECODE_MIRROR", "", "1 always, 0 never, else default",
     "which codec cache types keep a bf16 copy of their rows to decode over",
     [](const char* t, K& s) { s.decode_mirror = decode_mirror(t); },
     [](const K& s) { return mirror_text(s.decode_mirror); }},
    {S::KvHostRowAppend, "kv_host_row_append", "TESSEL_KV_HOST_ROW_APPEND", "", "off for exactly 0",
     "short appends to q8 and 4-bit turbo stores write their host rows directly",
     [](const char* t, K& s) { s.host_row_appends = t == nullptr || std::string_view(t) != "0"; },
     [](const K& s) { return on_off(s.host_row_appends); }},
    {S::PagedKv, "paged_kv", "", "--paged-kv (serve)", "off unless given",
     "k8v4, k8v8, planar and planar3 caches keep their rows in pages", no_variable,
     [](const K& s) { return on_off(s.paged_kv); }},
    {S::PagedKvPageTokens, "paged_kv_page_tokens", "", "--paged-kv-page-tokens (serve)", "tokens, 32 by default",
     "tokens per page of a paged cache", no_variable,
     [](const K& s) { return std::to_string(s.paged_kv_page_tokens); }},
    {S::Int8Prefill, "int8_prefill", "TESSEL_INT8_PREFILL", "", "off for 0, off, no or false; else on",
     "prompt products of 4-bit affine weights in 8-bit integers",
     [](const char* t, K& s) { s.int8_prefill = product_choice(t); },
     [](const K& s) { return choice_text(s.int8_prefill, "on"); }},
    {S::Bf16Prefill, "bf16_prefill", "TESSEL_BF16_PREFILL", "", "off for 0, off, no or false; else on",
     "prompt products of bf16 weights in bf16 dot products where the processor has them",
     [](const char* t, K& s) { s.bf16_prefill = product_choice(t); },
     [](const K& s) { return choice_text(s.bf16_prefill, "on"); }},
};

static_assert(common::rows_cover_enum(kRows, &SwitchRow::key),
              "kRows holds one row per Switch, in declaration order");
// install_once() shifts a 64-bit one by the key's value, and a shift of 64 or more is undefined
// behaviour.
static_assert(common::enum_count<Switch> <= 64, "install_once keeps one bit per switch");

// Every record ever installed stays alive: a reader may hold current()'s reference while a test
// installs the next one.
struct Store {
  // Guards records and installed_once, and is held for every store to current. Loads of current
  // may happen without it.
  std::mutex mutex;
  // A list because its nodes do not move when another is added; a vector could reallocate and
  // leave the published pointer dangling.
  std::forward_list<KernelSwitches> records;
  // Null until the first current() or install(), and never null again afterwards.
  std::atomic<const KernelSwitches*> current{nullptr};
  uint64_t installed_once = 0;  // bit per Switch: install_once took it
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together. It also serves callers that run during static initialisation.
Store& store() {
  static Store s;
  return s;
}

// The caller must hold s.mutex. The returned address is that of the stored copy, so the argument
// may be a local that goes away.
const KernelSwitches* keep(Store& s, const KernelSwitches& switches) {
  s.records.push_front(switches);
  return &s.records.front();
}

}  // namespace

std::span<const SwitchRow> switch_rows() { return kRows; }

const SwitchRow& switch_row(Switch key) { return common::row_of(kRows, key); }

KernelSwitches from_environment(const Getenv& getenv) {
  KernelSwitches switches;
  // Rows without a variable keep the initial value from KernelSwitches. Taking getenv as a
  // parameter lets a caller supply its own variables without touching the process environment.
  for (const SwitchRow& row : kRows)
    if (row.variable[0] != '\0') row.read(getenv(row.variable), switches);
  return switches;
}

KernelSwitches from_environment() { return from_environment([](const char* name) { return std::getenv(name); }); }

const KernelSwitches& current() {
  Store& s = store();
  // The acquire pairs with the release stores below: a thread that sees the pointer also sees the
  // finished record behind it.
  if (const KernelSwitches* now = s.current.load(std::memory_order_acquire)) return *now;
  std::lock_guard lock(s.mutex);
  // Another thread may have published a record while this one waited for the lock. Without the
  // second look, this thread would read the environment again and could replace an installed
  // record.
  if (const KernelSwitches* now = s.current.load(std::memory_order_acquire)) return *now;
  // Reading under the lock means at most one thread does it. Warnings about unreadable values are
  // logged here with the mutex held, so the logging path must not call back into current().
  const KernelSwitches* read = keep(s, from_environment());
  s.current.store(read, std::memory_order_release);
  return *read;
}

// Replaces all switches at once. References obtained earlier stay valid but keep showing the old
// values, and the marks of install_once() are left as they are.
void install(const KernelSwitches& switches) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.current.store(keep(s, switches), std::memory_order_release);
}

// The first call for a key wins; later ones return false without running apply. The callback runs
// with the mutex held, so it must not call install() or install_once(), which would lock the same
// mutex again.
bool install_once(Switch key, const std::function<void(KernelSwitches&)>& apply) {
  // Called before the lock is taken because current() may lock the same non-recursive mutex
  // itself. It also makes sure the environment has been read, so the change lands on top of those
  // values.
  KernelSwitches next = current();
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // A key with the value 3 owns bit 3, which is 8.
  const uint64_t bit = uint64_t{1} << static_cast<unsigned>(key);
  if (s.installed_once & bit) return false;
  s.installed_once |= bit;
  // Takes the newest record again under the lock: another thread may have installed one since the
  // copy above, and building on the older copy would undo its change.
  if (const KernelSwitches* now = s.current.load(std::memory_order_acquire)) next = *now;
  apply(next);
  s.current.store(keep(s, next), std::memory_order_release);
  return true;
}

}  // namespace tessel::kernel_switches

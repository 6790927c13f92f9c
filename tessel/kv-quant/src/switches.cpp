/*
 * Keeps process-wide settings in atomics, where -1 means that nothing has been set and the getter
 * falls back to an environment variable or a fixed default. The install functions accept the first
 * value and report whether it took; the set functions overwrite every time. Environment values are
 * read once, on the first fallback, so changing a variable later has no effect.
 */
#include "tessel/kv-quant/switches.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tessel::kv_quant {
namespace {

// -1: not installed; 0/1: the installed value.
std::atomic<int> g_rotor_qjl_installed{-1};
std::atomic<int> g_planar_fused_qk{-1};
std::atomic<int> g_paged_kv{-1};
// Wider than the uint32_t it carries, so every page size fits beside the -1 marker.
std::atomic<int64_t> g_paged_kv_page_tokens{-1};
std::atomic<int> g_decode_mirror{-1};
std::atomic<int> g_host_row_appends{-1};

// Surrounding whitespace is ignored but case is not: " on " counts as true, "ON" as false.
bool env_rotor_qjl() {
  static const bool value = [] {
    const char* raw = std::getenv("TESSEL_ROTOR_QJL");
    if (raw == nullptr) return false;
    std::string_view text(raw);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return false;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    return text == "1" || text == "on" || text == "yes" || text == "true";
  }();
  return value;
}

// The exchange succeeds only from -1, so of several threads one wins, and later calls return false
// without changing the value.
bool install_once(std::atomic<int>& slot, bool enabled) {
  int expected = -1;
  return slot.compare_exchange_strong(expected, enabled ? 1 : 0);
}

}  // namespace

bool rotor_qjl_enabled() {
  const int installed = g_rotor_qjl_installed.load();
  return installed >= 0 ? installed == 1 : env_rotor_qjl();
}

bool install_rotor_qjl(bool enabled) { return install_once(g_rotor_qjl_installed, enabled); }

// On unless 0 was installed, as the unset -1 also differs from 0. paged_kv_enabled compares with 1
// and is therefore off by default.
bool planar_fused_qk_enabled() { return g_planar_fused_qk.load() != 0; }

bool install_planar_fused_qk(bool enabled) { return install_once(g_planar_fused_qk, enabled); }

bool paged_kv_enabled() { return g_paged_kv.load() == 1; }

bool install_paged_kv(bool enabled) { return install_once(g_paged_kv, enabled); }

uint32_t paged_kv_page_tokens() {
  const int64_t installed = g_paged_kv_page_tokens.load();
  return installed >= 0 ? static_cast<uint32_t>(installed) : kDefaultPagedKvPageTokens;
}

bool install_paged_kv_page_tokens(uint32_t tokens) {
  int64_t expected = -1;
  return g_paged_kv_page_tokens.compare_exchange_strong(expected, tokens);
}

// A value from set_decode_mirror outranks the environment. The text is matched exactly, so " 1" or
// "true" gives Default.
DecodeMirror decode_mirror_setting() {
  const int fixed = g_decode_mirror.load();
  if (fixed >= 0) return static_cast<DecodeMirror>(fixed);
  static const DecodeMirror from_env = [] {
    const char* raw = std::getenv("TESSEL_KV_DECODE_MIRROR");
    if (raw == nullptr) return DecodeMirror::Default;
    const std::string_view text(raw);
    if (text == "1") return DecodeMirror::Always;
    if (text == "0") return DecodeMirror::Never;
    return DecodeMirror::Default;
  }();
  return from_env;
}

void set_decode_mirror(DecodeMirror setting) { g_decode_mirror.store(static_cast<int>(setting)); }

bool keeps_decode_mirror(KvQuant::Kind kind) {
  switch (decode_mirror_setting()) {
    case DecodeMirror::Always: return true;
    case DecodeMirror::Never: return false;
    case DecodeMirror::Default: break;
  }
  // Reached only under Default. Kinds not listed here keep a mirror, and so will a newly added one
  // until it gets a case.
  switch (kind) {
    case KvQuant::Kind::K8V4:
    case KvQuant::Kind::K8V8:
    case KvQuant::Kind::K8VTurbo3:
    case KvQuant::Kind::K8VTurbo2:
    case KvQuant::Kind::K8VTurbo3Tcq:
    case KvQuant::Kind::K8VTurbo2Tcq:
    case KvQuant::Kind::TurboSym3:
    case KvQuant::Kind::TurboSym4:
    case KvQuant::Kind::Planar:
    case KvQuant::Kind::Planar3:
    case KvQuant::Kind::Rotor3:
    case KvQuant::Kind::Rotor4: return false;
    default: return true;
  }
}

// On by default: only the exact text "0" in the variable turns it off, and a value from
// set_host_row_appends comes first.
bool host_row_appends_enabled() {
  const int fixed = g_host_row_appends.load();
  if (fixed >= 0) return fixed == 1;
  static const bool from_env = [] {
    const char* raw = std::getenv("TESSEL_KV_HOST_ROW_APPEND");
    return raw == nullptr || std::string_view(raw) != "0";
  }();
  return from_env;
}

void set_host_row_appends(bool enabled) { g_host_row_appends.store(enabled ? 1 : 0); }

}  // namespace tessel::kv_quant

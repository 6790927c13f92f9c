#include "tessel/core/kernel_switches.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace tessel::kernel_switches {
namespace {

// The record an environment holding only `variable` = `text` gives.
KernelSwitches reading(const char* variable, const char* text) {
  return from_environment([&](const char* name) { return std::string_view(name) == variable ? text : nullptr; });
}

// How each variable's text reads, warnings included.
TEST(KernelSwitches, EachVariableReadsItsText) {
  struct Case {
    const char* variable;
    const char* text;  // nullptr: unset
    std::string shown;
    const char* warning = nullptr;
  };
  const Case cases[] = {
      // The attention kernels' switches are on for exactly "1".
      {"TESSEL_TURBO_FLASH", "1", "on"},
      {"TESSEL_TURBO_FLASH", "true", "off"},
      {"TESSEL_TURBO_FLASH", "yes", "off"},
      {"TESSEL_TURBO_FLASH", "01", "off"},
      {"TESSEL_TURBO_FLASH", " 1", "off"},
      {"TESSEL_TURBO_FLASH", "", "off"},
      {"TESSEL_TURBO_FLASH", nullptr, "off"},
      {"TESSEL_TURBO_FLASH_LOCK", "1", "on"},
      {"TESSEL_FUSED_QK", "1", "on"},
      {"TESSEL_FUSED_QK", "0", "off"},
      {"TESSEL_FUSED_QK", "true", "off"},
      {"TESSEL_FUSED_QK", "11", "off"},
      {"TESSEL_FUSED_QK", "1 ", "off"},
      {"TESSEL_FUSED_QK", nullptr, "off"},
      {"TESSEL_ROT_K_FUSED", "1", "on"},
      {"TESSEL_ROT_K_FUSED", "true", "off"},
      {"TESSEL_ROT_K_FUSED", "01", "off"},
      {"TESSEL_ROT_K_FUSED", "1 ", "off"},
      {"TESSEL_ROT_K_FUSED", "yes", "off"},
      {"TESSEL_ROT_K_FUSED", nullptr, "off"},
      {"TESSEL_PLANAR_FLASH_DECODE", "1", "on"},
      {"TESSEL_PLANAR_FLASH_DECODE", "true", "off"},
      {"TESSEL_PLANAR_FLASH_DECODE", nullptr, "off"},
      {"TESSEL_SPARSE_ATTN", "1", "on"},
      // The minimums: TurboFlash's clamps below 0, fused Q·K's takes any integer.
      {"TESSEL_TURBO_FLASH_MIN", nullptr, "4096"},
      {"TESSEL_TURBO_FLASH_MIN", "+100", "100"},
      {"TESSEL_TURBO_FLASH_MIN", "-5", "0", "TESSEL_TURBO_FLASH_MIN: negative value clamped to 0"},
      {"TESSEL_TURBO_FLASH_MIN", "abc", "4096", "TESSEL_TURBO_FLASH_MIN: parse failed, using default"},
      {"TESSEL_TURBO_FLASH_MIN", "", "4096", "TESSEL_TURBO_FLASH_MIN: parse failed, using default"},
      {"TESSEL_TURBO_FLASH_MIN", "4294967296", "4096", "TESSEL_TURBO_FLASH_MIN: parse failed, using default"},
      {"TESSEL_FUSED_QK_MIN", nullptr, "512"},
      {"TESSEL_FUSED_QK_MIN", "+600", "600"},
      {"TESSEL_FUSED_QK_MIN", "0", "0"},
      {"TESSEL_FUSED_QK_MIN", "-5", "-5"},
      {"TESSEL_FUSED_QK_MIN", "abc", "512", "TESSEL_FUSED_QK_MIN: parse failed, using default"},
      {"TESSEL_FUSED_QK_MIN", "", "512", "TESSEL_FUSED_QK_MIN: parse failed, using default"},
      // The rotor residual takes the words for on, blanks around them.
      {"TESSEL_ROTOR_QJL", " yes\t", "on"},
      {"TESSEL_ROTOR_QJL", "on", "on"},
      {"TESSEL_ROTOR_QJL", "true", "on"},
      {"TESSEL_ROTOR_QJL", "1", "on"},
      {"TESSEL_ROTOR_QJL", "2", "off"},
      {"TESSEL_ROTOR_QJL", "   ", "off"},
      {"TESSEL_KV_DECODE_MIRROR", "1", "always"},
      {"TESSEL_KV_DECODE_MIRROR", "0", "never"},
      {"TESSEL_KV_DECODE_MIRROR", "2", "default"},
      {"TESSEL_KV_HOST_ROW_APPEND", "0", "off"},
      {"TESSEL_KV_HOST_ROW_APPEND", "off", "on"},
      {"TESSEL_KV_HOST_ROW_APPEND", nullptr, "on"},
      // The product kernels: an off word turns them off, other text on, blanks leave the default.
      {"TESSEL_INT8_PREFILL", " off ", "off"},
      {"TESSEL_INT8_PREFILL", "no", "off"},
      {"TESSEL_INT8_PREFILL", "false", "off"},
      {"TESSEL_INT8_PREFILL", "1", "on"},
      {"TESSEL_INT8_PREFILL", "anything", "on"},
      {"TESSEL_INT8_PREFILL", "  ", "on"},
      {"TESSEL_INT8_PREFILL", nullptr, "on"},
      {"TESSEL_BF16_PREFILL", "0", "off"},
      {"TESSEL_BF16_PREFILL", nullptr, "on"},
  };
  std::map<std::string, const SwitchRow*> by_variable;
  for (const SwitchRow& row : switch_rows())
    if (*row.variable != '\0') by_variable[row.variable] = &row;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.text ? "'" + std::string(c.text) + "'" : "unset"));
    ASSERT_TRUE(by_variable.contains(c.variable));
    common::LogCapture capture;
    const KernelSwitches read = reading(c.variable, c.text);
    EXPECT_EQ(by_variable[c.variable]->shown(read), c.shown);
    const auto warnings = capture.find(std::string(c.variable) + ":");
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.front().message;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].level, common::LogLevel::Warn);
    if (c.text) {
      EXPECT_EQ(*warnings[0].field("value"), c.text);
    }
    if (std::string(c.warning).ends_with("using default")) {
      EXPECT_NE(warnings[0].field("error"), nullptr);
      EXPECT_EQ(*warnings[0].field("default"), c.shown);
    }
  }
}

// A variable changes its own switch and nothing else; an empty environment is the defaults.
TEST(KernelSwitches, RowsAreWhole) {
  const KernelSwitches defaults = from_environment([](const char*) -> const char* { return nullptr; });
  std::set<std::string> names, variables;
  for (const SwitchRow& row : switch_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "a name stands twice";
    EXPECT_EQ(row.shown(defaults), row.shown(KernelSwitches{}));
    EXPECT_NE(*row.chooses, '\0');
    EXPECT_NE(*row.reads, '\0');
    EXPECT_TRUE(*row.variable != '\0' || *row.option != '\0') << "nothing sets it";
    if (*row.variable == '\0') continue;
    EXPECT_TRUE(variables.insert(row.variable).second);
    // A text that turns the switch away from its default, where one does.
    for (const char* text : {"1", "0", "-3"}) {
      const KernelSwitches read = reading(row.variable, text);
      for (const SwitchRow& other : switch_rows()) {
        if (other.key == row.key) continue;
        EXPECT_EQ(other.shown(read), other.shown(defaults)) << other.name << " moved";
      }
    }
  }
}

// The process environment is read once: a variable changed afterwards moves no value, and the
// record stays the one the first reading made.
TEST(KernelSwitches, TheEnvironmentIsReadOnce) {
  const KernelSwitches& first = current();
  testkit::ScopedEnv fused("TESSEL_FUSED_QK", first.fused_qk ? "0" : "1");
  testkit::ScopedEnv minimum("TESSEL_TURBO_FLASH_MIN", first.turbo_flash_min == 5 ? "6" : "5");
  EXPECT_EQ(&current(), &first);
  EXPECT_EQ(current().fused_qk, first.fused_qk);
  EXPECT_EQ(current().turbo_flash_min, first.turbo_flash_min);
}

// The process record: installs replace it, a reference taken before stays valid, and a once-only
// switch keeps its first value.
TEST(KernelSwitches, InstallSetAndInstallOnce) {
  const KernelSwitches saved = current();
  const KernelSwitches& before = current();
  KernelSwitches next = saved;
  next.fused_qk_min = 77;
  install(next);
  EXPECT_EQ(current().fused_qk_min, 77);
  EXPECT_EQ(before.fused_qk_min, saved.fused_qk_min) << "an earlier record is never changed";
  EXPECT_EQ(set(&KernelSwitches::fused_qk_min, 78), 77);
  EXPECT_EQ(current().fused_qk_min, 78);

  EXPECT_TRUE(install_once(Switch::SparseAttn, [](KernelSwitches& s) { s.sparse_attn = true; }));
  EXPECT_FALSE(install_once(Switch::SparseAttn, [](KernelSwitches& s) { s.sparse_attn = false; }));
  EXPECT_TRUE(current().sparse_attn);
  EXPECT_EQ(current().fused_qk_min, 78) << "install_once keeps the other values";
  install(saved);
}

}  // namespace
}  // namespace tessel::kernel_switches

#include "tessel/cli/startup/kernel_switches.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.h"
#include "tessel/kv-quant/switches.h"
#include "testkit/temp_dir.h"

namespace {

using common::LogLevel;
using tessel::cli::FusedQkMode;
using tessel::cli::SparseAttnMode;

std::optional<std::string> brand(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

const char* env(const char* name) { return std::getenv(name); }

TEST(KernelSwitches, FusedQkAndSparseAttnGoIntoTheEnvironment) {
  struct Case {
    FusedQkMode mode;
    const char* inherited;  // TESSEL_FUSED_QK before
    const char* brand;
    const char* after;  // nullptr: unset
    const char* first_message;
    LogLevel first_level;
  };
  const Case cases[] = {
      {FusedQkMode::On, nullptr, nullptr, "1", "--fused-qk resolved ON; TESSEL_FUSED_QK=1 applied",
       LogLevel::Info},
      {FusedQkMode::Off, "1", nullptr, nullptr,
       "--fused-qk resolved OFF (hard override); TESSEL_FUSED_QK removed from env", LogLevel::Info},
      {FusedQkMode::Auto, "1", "Intel(R) Xeon(R) CPU", "1",
       "--fused-qk=auto on unknown host \xE2\x80\x94 defaulting OFF (conservative).", LogLevel::Warn},
      {FusedQkMode::Auto, nullptr, "Apple M3 Max", nullptr,
       "--fused-qk=auto on Apple9 \xE2\x80\x94 resolved OFF (HOLD: kernel stubs not yet dispatching). Use "
       "--fused-qk "
       "on to override.",
       LogLevel::Info},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv inherited("TESSEL_FUSED_QK", c.inherited);
    common::LogCapture log;
    tessel::startup::export_fused_qk_switch(c.mode, [&] { return brand(c.brand); });
    if (c.after) {
      ASSERT_NE(env("TESSEL_FUSED_QK"), nullptr);
      EXPECT_STREQ(env("TESSEL_FUSED_QK"), c.after);
    } else {
      EXPECT_EQ(env("TESSEL_FUSED_QK"), nullptr);
    }
    const auto events = log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, c.first_message);
    EXPECT_EQ(events[0].level, c.first_level);
    EXPECT_EQ(events[0].target, "tessel::startup");
    if (c.mode == FusedQkMode::Auto) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(
          events[1].message,
          "--fused-qk resolved OFF; env untouched (pre-existing TESSEL_FUSED_QK=1 still honoured for Auto "
          "back-compat)");
      EXPECT_EQ(*events[1].field("mode"), "auto");
      if (c.brand && std::string(c.brand).starts_with("Apple")) {
        EXPECT_EQ(*events[0].field("family"), "9");
      }
    }
  }

  testkit::ScopedEnv sparse("TESSEL_SPARSE_ATTN", nullptr);
  tessel::startup::export_sparse_attn_switch(SparseAttnMode::On, [] { return brand(nullptr); });
  EXPECT_STREQ(env("TESSEL_SPARSE_ATTN"), "1");
  common::LogCapture log;
  tessel::startup::export_sparse_attn_switch(SparseAttnMode::Auto, [] { return brand("Apple M1"); });
  EXPECT_STREQ(env("TESSEL_SPARSE_ATTN"), "1") << "auto leaves an inherited 1 in force";
  EXPECT_TRUE(
      log.contains(LogLevel::Info,
                   "--sparse-attn=auto on Apple7 \xE2\x80\x94 resolved OFF (warm-TTFT dormant by design)."));
  tessel::startup::export_sparse_attn_switch(SparseAttnMode::Off, [] { return brand(nullptr); });
  EXPECT_EQ(env("TESSEL_SPARSE_ATTN"), nullptr);
}

// The flags are once-only for the whole process: one test holds every installation.
TEST(KernelSwitches, OnceOnlyFlagsKeepTheFirstChoiceOverTheEnvironment) {
  testkit::ScopedEnv rotor_env("TESSEL_ROTOR_QJL", "on");
  common::LogCapture log;
  tessel::cli::Cli cli;  // the defaults: rotor QJL off, planar fused Q·K on, both env switches auto
  tessel::startup::resolve_kernel_switches(cli, [] { return brand(nullptr); });
  EXPECT_FALSE(tessel::kv_quant::rotor_qjl_enabled()) << "the installed flag wins over TESSEL_ROTOR_QJL";
  EXPECT_TRUE(tessel::kv_quant::planar_fused_qk_enabled());
  const auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message, "rotor K-side QJL residual DISABLED (default; CLI --rotor-qjl=off)");
  EXPECT_EQ(events[1].message, "PlanarQuant fused-QK kernel ENABLED (default; CLI --planar-fused-qk=on)");

  common::LogCapture again;
  tessel::startup::install_rotor_qjl(true);
  tessel::startup::install_planar_fused_qk(false);
  EXPECT_FALSE(tessel::kv_quant::rotor_qjl_enabled());
  EXPECT_TRUE(tessel::kv_quant::planar_fused_qk_enabled());
  ASSERT_EQ(again.events().size(), 2u);
  EXPECT_EQ(again.events()[0].level, LogLevel::Debug);
  EXPECT_EQ(again.events()[0].message, "install_rotor_qjl: already installed; ignoring duplicate set");
  EXPECT_EQ(*again.events()[0].field("requested"), "true");
  EXPECT_EQ(again.events()[1].message, "install_planar_fused_qk: already installed; ignoring duplicate set");
}

}  // namespace

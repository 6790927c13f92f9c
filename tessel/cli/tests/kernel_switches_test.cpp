#include "tessel/cli/startup/kernel_switches.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.h"
#include "testkit/temp_dir.h"
#include "tessel/core/kernel_switches.h"

namespace {

using common::LogLevel;
using tessel::cli::FusedQkMode;
using tessel::cli::SparseAttnMode;
namespace ks = tessel::kernel_switches;

// Null becomes an empty optional, which the startup functions treat as a host whose brand could
// not be read.
std::optional<std::string> brand(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// The process record as a process started in the current environment reads it; restores the
// record it replaced.
class InheritedSwitches {
 public:
  // The environment is read here and not later, so the ScopedEnv objects of a case must be
  // declared before this one.
  InheritedSwitches() { ks::install(ks::from_environment()); }
  ~InheritedSwitches() { ks::install(saved_); }

 private:
  // The initializer runs before the constructor body, so it holds the record as it was before the
  // install there.
  ks::KernelSwitches saved_ = ks::current();
};

TEST(KernelSwitches, FusedQkAndSparseAttnSetTheirValues) {
  struct Case {
    FusedQkMode mode;
    const char* inherited;  // TESSEL_FUSED_QK before
    const char* brand;
    bool after;
    const char* first_message;
    LogLevel first_level;
  };
  // On sets the switch and Off clears even an inherited 1. Auto leaves the record as inherited on
  // each host tried, so after is true exactly where the variable was 1, although its messages say
  // "resolved OFF".
  const Case cases[] = {
      {FusedQkMode::On, nullptr, nullptr, true, "--fused-qk resolved ON; TESSEL_FUSED_QK=1 applied",
       LogLevel::Info},
      {FusedQkMode::Off, "1", nullptr, false,
       "--fused-qk resolved OFF (hard override); TESSEL_FUSED_QK removed from env", LogLevel::Info},
      {FusedQkMode::Auto, "1", nullptr, true,
       "--fused-qk=auto on unknown host \xE2\x80\x94 defaulting OFF (conservative).", LogLevel::Warn},
      {FusedQkMode::Auto, "1", "Intel(R) Xeon(R) CPU", true,
       "--fused-qk=auto on a host without an Apple GPU \xE2\x80\x94 resolved OFF.", LogLevel::Info},
      {FusedQkMode::Auto, nullptr, "Apple M3 Max", false,
       "--fused-qk=auto on Apple9 \xE2\x80\x94 resolved OFF (HOLD: kernel stubs not yet dispatching). Use "
       "--fused-qk "
       "on to override.",
       LogLevel::Info},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv inherited("TESSEL_FUSED_QK", c.inherited);
    InheritedSwitches process;
    common::LogCapture log;
    tessel::startup::export_fused_qk_switch(c.mode, [&] { return brand(c.brand); });
    EXPECT_EQ(ks::current().fused_qk, c.after);
    // The log speaks of applying or removing the variable, but only the record changes.
    EXPECT_STREQ(std::getenv("TESSEL_FUSED_QK"), c.inherited) << "the environment is only read";
    const auto events = log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, c.first_message);
    EXPECT_EQ(events[0].level, c.first_level);
    EXPECT_EQ(events[0].target, "tessel::startup");
    if (c.mode == FusedQkMode::Auto) {
      // Auto logs two messages: the reason drawn from the host, then the note that an inherited
      // value stays in force.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(
          events[1].message,
          "--fused-qk resolved OFF; env untouched (pre-existing TESSEL_FUSED_QK=1 still honoured for Auto "
          "back-compat)");
      EXPECT_EQ(*events[1].field("mode"), "auto");
      // An Apple brand is logged as a GPU family, here M3 as 9, while another known brand is
      // logged by its own text.
      if (c.brand && std::string(c.brand).starts_with("Apple")) {
        EXPECT_EQ(*events[0].field("family"), "9");
      } else if (c.brand) {
        // field returns a pointer, so it is checked before it is dereferenced.
        ASSERT_NE(events[0].field("cpu"), nullptr);
        EXPECT_EQ(*events[0].field("cpu"), c.brand);
      }
    }
  }

  testkit::ScopedEnv sparse("TESSEL_SPARSE_ATTN", nullptr);
  InheritedSwitches process;
  // The three calls below share one record and depend on their order: On sets it, Auto must keep
  // it, and Off clears it.
  tessel::startup::export_sparse_attn_switch(SparseAttnMode::On, [] { return brand(nullptr); });
  EXPECT_TRUE(ks::current().sparse_attn);
  // Opened after the first call, so the On message is not in this capture.
  common::LogCapture log;
  tessel::startup::export_sparse_attn_switch(SparseAttnMode::Auto, [] { return brand("Apple M1"); });
  EXPECT_TRUE(ks::current().sparse_attn) << "auto keeps the value before";
  EXPECT_TRUE(
      log.contains(LogLevel::Info,
                   "--sparse-attn=auto on Apple7 \xE2\x80\x94 resolved OFF (warm-TTFT dormant by design)."));
  tessel::startup::export_sparse_attn_switch(SparseAttnMode::Off, [] { return brand(nullptr); });
  EXPECT_FALSE(ks::current().sparse_attn);
}

TEST(KernelSwitches, ServeTurnsTurboFlashOnForKnownAppleChipsAndLeavesPlanarOff) {
  using tessel::cli::PlanarFlashDecodeMode;
  using tessel::cli::TurboFlashMode;
  struct Case {
    TurboFlashMode mode;
    const char* brand;
    const char* inherited;  // TESSEL_TURBO_FLASH before
    bool after;
    const char* first_message;
    LogLevel first_level;
  };
  // Auto enables the switch on each Apple brand listed, with a warning for family 11. Elsewhere it
  // keeps the inherited 1. The first message is split after \xA4 because a 9 right behind it would
  // be read as part of the hex escape.
  const Case cases[] = {
      {TurboFlashMode::Auto, "Apple M4 Max", nullptr, true,
       "A11: --turbo-flash=auto on Apple9 (\xE2\x89\xA4"
       "9) \xE2\x80\x94 enabling TurboFlash (validated 32k NIAH on M3)",
       LogLevel::Info},
      {TurboFlashMode::Auto, "Apple M5 Pro", nullptr, true,
       "A11: --turbo-flash=auto on Apple10 (M5+) \xE2\x80\x94 enabling TurboFlash", LogLevel::Info},
      {TurboFlashMode::Auto, "Apple M6", nullptr, true,
       "A11: --turbo-flash=auto on Apple11 \xE2\x80\x94 enabling", LogLevel::Warn},
      {TurboFlashMode::Auto, nullptr, "1", true,
       "A11: --turbo-flash=auto on unknown host (sysctl probe failed) \xE2\x80\x94 defaulting OFF",
       LogLevel::Warn},
      {TurboFlashMode::Auto, "AMD EPYC 7B13", "1", true,
       "A11: --turbo-flash=auto on a host without an Apple GPU \xE2\x80\x94 resolved OFF.", LogLevel::Info},
      {TurboFlashMode::Off, "Apple M3", "1", false,
       "A11: --turbo-flash resolved OFF (hard override); TESSEL_TURBO_FLASH removed from env",
       LogLevel::Info},
      {TurboFlashMode::On, nullptr, nullptr, true,
       "A11: --turbo-flash resolved ON; TESSEL_TURBO_FLASH=1 applied", LogLevel::Info},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv turbo("TESSEL_TURBO_FLASH", c.inherited);
    // The planar variable is 1 in each case, so the check on Auto shows that an inherited value
    // survives whatever TurboFlash does.
    testkit::ScopedEnv planar("TESSEL_PLANAR_FLASH_DECODE", "1");
    InheritedSwitches process;
    common::LogCapture log;
    tessel::startup::apply_turbo_flags_inner(c.mode, false, PlanarFlashDecodeMode::Auto,
                                             [&] { return brand(c.brand); });
    SCOPED_TRACE(c.first_message);
    EXPECT_EQ(ks::current().turbo_flash, c.after);
    EXPECT_STREQ(std::getenv("TESSEL_TURBO_FLASH"), c.inherited) << "the environment is only read";
    EXPECT_TRUE(ks::current().planar_flash_decode) << "auto leaves an inherited 1 in force";
    const auto events = log.events();
    ASSERT_GE(events.size(), 3u);
    // Only the start of the message is compared, so the table can leave out a longer ending.
    EXPECT_EQ(events[0].message.rfind(c.first_message, 0), 0u) << events[0].message;
    EXPECT_EQ(events[0].level, c.first_level);
    EXPECT_EQ(events[0].target, "tessel::commands::serve");
    // A known host without an Apple GPU is an ordinary case and must not log a warning at any
    // step.
    if (c.brand && !std::string(c.brand).starts_with("Apple")) {
      for (const auto& event : events) EXPECT_NE(event.level, LogLevel::Warn) << event.message;
    }
    // When auto enables TurboFlash it then logs the same line as an explicit On; the "mode" field
    // is what still tells them apart.
    if (c.mode == TurboFlashMode::Auto &&
        events[0].message.find("enabling TurboFlash") != std::string::npos) {
      EXPECT_EQ(events[1].message, "A11: --turbo-flash resolved ON; TESSEL_TURBO_FLASH=1 applied");
      EXPECT_EQ(*events[1].field("mode"), "auto");
    }
    // The planar switch is handled after TurboFlash, so its message comes last.
    EXPECT_EQ(
        events.back().message,
        "--planar-flash-decode resolved OFF; env untouched (pre-existing TESSEL_PLANAR_FLASH_DECODE=1 still "
        "honoured for Auto back-compat)");
  }

  // The lock flag is set whatever TurboFlash resolved to; planar off removes its variable.
  testkit::ScopedEnv turbo("TESSEL_TURBO_FLASH", nullptr);
  testkit::ScopedEnv lock("TESSEL_TURBO_FLASH_LOCK", nullptr);
  testkit::ScopedEnv planar("TESSEL_PLANAR_FLASH_DECODE", "1");
  InheritedSwitches process;
  common::LogCapture log;
  // TurboFlash is off and the lock still gets set, so the two are independent. Planar Off
  // overrides the inherited 1 that Auto kept in the loop above.
  tessel::startup::apply_turbo_flags_inner(TurboFlashMode::Off, true, PlanarFlashDecodeMode::Off,
                                           [] { return brand(nullptr); });
  EXPECT_TRUE(ks::current().turbo_flash_lock);
  EXPECT_FALSE(ks::current().planar_flash_decode);
  EXPECT_TRUE(
      log.contains(LogLevel::Info, "A11: --turbo-flash-lock flag set; TESSEL_TURBO_FLASH_LOCK=1 applied"));
  EXPECT_TRUE(
      log.contains(LogLevel::Info,
                   "--planar-flash-decode resolved OFF (hard override); TESSEL_PLANAR_FLASH_DECODE removed"));
}

// The flags are once-only for the whole process: one test holds every installation.
TEST(KernelSwitches, OnceOnlyFlagsKeepTheFirstChoiceOverTheEnvironment) {
  testkit::ScopedEnv rotor_env("TESSEL_ROTOR_QJL", "on");
  // Loads the "on" from the environment into the record first, so the later false can only come
  // from the installed flag.
  ks::install(ks::from_environment());
  ASSERT_TRUE(ks::current().rotor_qjl);
  common::LogCapture log;
  tessel::cli::Cli cli;  // the defaults: rotor QJL off, planar fused Q·K on, both env switches auto
  tessel::startup::resolve_kernel_switches(cli, [] { return brand(nullptr); });
  EXPECT_FALSE(ks::current().rotor_qjl) << "the installed flag wins over TESSEL_ROTOR_QJL";
  EXPECT_TRUE(ks::current().planar_fused_qk);
  const auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  // The rotor flag is installed before the planar one, and each logs its choice once.
  EXPECT_EQ(events[0].message, "rotor K-side QJL residual DISABLED (default; CLI --rotor-qjl=off)");
  EXPECT_EQ(events[1].message, "PlanarQuant fused-QK kernel ENABLED (default; CLI --planar-fused-qk=on)");

  // A second capture keeps the duplicate messages apart from those of the first installation.
  common::LogCapture again;
  // Both calls ask for the opposite of what is installed, so a record that changed would show at
  // once.
  tessel::startup::install_rotor_qjl(true);
  tessel::startup::install_planar_fused_qk(false);
  EXPECT_FALSE(ks::current().rotor_qjl);
  EXPECT_TRUE(ks::current().planar_fused_qk);
  ASSERT_EQ(again.events().size(), 2u);
  // A repeated install is no error: it is logged at debug level with the value that was asked for,
  // and the first choice stands.
  EXPECT_EQ(again.events()[0].level, LogLevel::Debug);
  EXPECT_EQ(again.events()[0].message, "install_rotor_qjl: already installed; ignoring duplicate set");
  EXPECT_EQ(*again.events()[0].field("requested"), "true");
  EXPECT_EQ(again.events()[1].message, "install_planar_fused_qk: already installed; ignoring duplicate set");
}

}  // namespace

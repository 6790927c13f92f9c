/*
 * Checks that SettingsDefaults keeps typed values in a file and returns them only as the type they
 * were stored as. Values are read back through a second store on the same file, so they must have
 * reached the disk.
 */
#include "halyard/base/foundation/defaults.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace halyard {
namespace {

TEST(SettingsDefaultsTest, EachValueTypeSurvivesANewStoreOnTheSameFile) {
  testkit::TempDir dir;
  const auto file = dir / "defaults.conf";
  // The explicit length keeps the zero byte in the middle, which would end a C string. It counts
  // 20 written bytes plus the literal's own terminator, so the value also ends in a zero.
  const std::string binary("{\"k\":1}\0\xff\x01@ByteArray", 21);
  {
    SettingsDefaults defaults(file);
    defaults.setString(defaults_keys::placeSharing, "device");
    defaults.setString(defaults_keys::placeHomeArea, "Leith, Edinburgh ✓");
    // Text with a leading "@" must come back as text, not be taken for bytes.
    defaults.setString("text.at", "@not bytes");
    defaults.setBoolean(defaults_keys::hasEverPaired, true);
    defaults.setInteger(defaults_keys::onboardingCompletedVersion, -7);
    defaults.setBytes(defaults_keys::pairedDevice, binary);
  }
  SettingsDefaults defaults(file);
  EXPECT_EQ(defaults.string(defaults_keys::placeSharing), "device");
  EXPECT_EQ(defaults.string(defaults_keys::placeHomeArea), "Leith, Edinburgh ✓");
  EXPECT_EQ(defaults.string("text.at"), "@not bytes");
  EXPECT_EQ(defaults.boolean(defaults_keys::hasEverPaired), true);
  EXPECT_EQ(defaults.integer(defaults_keys::onboardingCompletedVersion), -7);
  EXPECT_EQ(defaults.bytes(defaults_keys::pairedDevice), binary);
}

TEST(SettingsDefaultsTest, AbsentKeysAndValuesOfAnotherTypeReadAsNothing) {
  testkit::TempDir dir;
  SettingsDefaults defaults(dir / "defaults.conf");
  defaults.setString("word", "device");
  defaults.setBytes("blob", "abc");
  EXPECT_EQ(defaults.string("missing"), std::nullopt);
  // A wrong type reads as nothing, not as false, zero or an empty value.
  EXPECT_EQ(defaults.boolean("word"), std::nullopt);
  EXPECT_EQ(defaults.integer("word"), std::nullopt);
  EXPECT_EQ(defaults.bytes("word"), std::nullopt);
  EXPECT_EQ(defaults.string("blob"), std::nullopt);

  defaults.remove("word");
  EXPECT_EQ(defaults.string("word"), std::nullopt);
  // A new store on the same file shows that the removal was not only in memory.
  EXPECT_EQ(SettingsDefaults(dir / "defaults.conf").string("word"), std::nullopt);
}

}  // namespace
}  // namespace halyard

/*
 * Builds archives and .npy members in memory, damages chosen bytes, and compares the resulting
 * arrays, error texts and log entries with exact expectations. Damage to the directory must fail
 * the whole parse, while a member that cannot be read or parsed must only be missing from the map
 * and leave a warning. Byte positions are worked out from the end of the archive: without a
 * comment the end record is the last 22 bytes, and with ZIP64 the 20-byte locator and the 56-byte
 * record stand before it. A log capture has to exist before the parse whose warnings it checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <fstream>

#include "common/log.h"
#include "tessel/audio/npz.h"
#include "tessel/audio/test_support/npz_writer.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

namespace tessel::audio {
namespace {

using test_support::npy_f32;
using test_support::npy_member;
using test_support::write_zip;
using test_support::ZipMember;
using test_support::ZipOptions;

std::vector<float> floats(const mlx::Array& a) { return logit_checks::host_floats(a); }

// Copies the floats in the host's byte order. The tests put them behind '<f4' headers, so they
// rely on a little-endian host.
std::vector<uint8_t> raw(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

const std::vector<float> kSix = {1, 2, 3, 4, 5, 6};

// One matrix and one vector, both stored with the given method, so that a single archive covers
// two shapes and a walk of two entries.
std::vector<ZipMember> two_members(uint16_t method) {
  return {{"encoder.conv1.weight.npy", npy_f32({2, 3}, kSix), method},
          {"decoder.ln.bias.npy", npy_f32({3}, std::vector<float>{7, 8, 9}), method}};
}

TEST(ParseNpz, StoredAndDeflatedArchivesGiveTheSameArrays) {
  for (bool zip64 : {false, true}) {
    for (uint16_t method : {0, 8}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " zip64 " << zip64);
      // The archive is a temporary that is gone after this statement, so the checks below also
      // require arrays that do not point into it.
      auto map = parse_npz(write_zip(two_members(method), ZipOptions{zip64, {}}));
      ASSERT_TRUE(map.ok()) << map.error().display();
      ASSERT_EQ(map->size(), 2u);
      const mlx::Array& w = map->at("encoder.conv1.weight");
      EXPECT_EQ(w.shape(), (std::vector<int32_t>{2, 3}));
      EXPECT_EQ(w.dtype(), mlx::Dtype::F32);
      EXPECT_EQ(floats(w), kSix);
      EXPECT_EQ(floats(map->at("decoder.ln.bias")), (std::vector<float>{7, 8, 9}));
    }
  }
}

// 65535 is the most a 16-bit comment length can say. The end record then starts 65557 bytes before
// the end of the file, just inside the search window.
TEST(ParseNpz, EndRecordIsFoundBehindTheLongestComment) {
  auto map = parse_npz(write_zip(two_members(0), ZipOptions{false, std::string(65535, 'c')}));
  ASSERT_TRUE(map.ok()) << map.error().display();
  EXPECT_EQ(map->size(), 2u);
}

TEST(ParseNpz, FilesWithoutAnEndRecordAreRefused) {
  const std::string text = "this is a plain text file and not a zip archive at all, really.";
  // 21 bytes is one short of an end record, the text is long enough to be searched but has no
  // signature, and the last input is empty. All three must give the same error.
  const std::vector<std::vector<uint8_t>> inputs = {
      std::vector<uint8_t>(21, 0),
      std::vector<uint8_t>(text.begin(), text.end()),
      {},
  };
  for (const auto& input : inputs) {
    auto map = parse_npz(input);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().display(), "no end-of-central-directory record found; file may be corrupt or not a ZIP");
  }
}

TEST(ParseNpz, DamagedDirectoryRecordsAreFatal) {
  const std::vector<uint8_t> good = write_zip(two_members(0));
  const std::vector<uint8_t> good64 = write_zip(two_members(0), ZipOptions{true, {}});
  const size_t eocd = good.size() - 22, eocd64 = good64.size() - 22;
  // The two low bytes are enough, because the directory of this small archive starts below 65536.
  const uint32_t cd_offset = good[eocd + 16] | (good[eocd + 17] << 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto b = good64;
    b[eocd64 - 20] ^= 0xFF;  // locator signature 0x07064b50 -> 0x07064baf
    cases.push_back({"locator signature", b,
                     "ZIP structure: expected ZIP64 EOCD locator at 0x" +
                         (std::stringstream() << std::hex << (eocd64 - 20)).str() + ", got 0x07064baf"});
  }
  {
    auto b = good64;
    // The higher bytes of the offset are already zero, so it reads 0xfff0, or 65520, which is past
    // the end of this small file.
    b[eocd64 - 20 + 8] = 0xF0;  // the ZIP64 record's offset beyond the file
    b[eocd64 - 20 + 9] = 0xFF;
    cases.push_back({"record offset", b, "ZIP structure: ZIP64 EOCD64 at 0xfff0: truncated"});
  }
  {
    auto b = good64;
    const size_t record = eocd64 - 20 - 56;
    // Clears the low byte 0x50 of the signature, which turns 0x06064b50 into the 0x06064b00 of the
    // message.
    b[record] = 0;
    cases.push_back({"record signature", b,
                     "ZIP structure: expected ZIP64 EOCD64 at 0x" + (std::stringstream() << std::hex << record).str() +
                         ", got 0x06064b00"});
  }
  {
    // An end record with the ZIP64 markers at the very start of a file.
    std::vector<uint8_t> b = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The record is found at offset 0, so the 20 bytes for a locator are not there. Only the entry
    // count is at its marker and the directory offset is 0, which shows that one marker is enough
    // to ask for ZIP64.
    cases.push_back({"no room for locator", b, "ZIP structure: ZIP64 EOCD locator: not enough space before EOCD"});
  }
  {
    auto b = good;
    b[eocd + 10] = 5;  // five entries claimed; the walk runs into the end record
    // From eocd - 18 to the end of the file there are 18 + 22 = 40 bytes, fewer than the 46 of a
    // directory entry, so entry 0 fails before its signature is looked at.
    b[eocd + 16] = uint8_t(eocd - 18);
    b[eocd + 17] = uint8_t((eocd - 18) >> 8);
    cases.push_back({"entry truncated", b,
                     "ZIP structure: central directory entry 0: truncated at offset " + std::to_string(eocd - 18)});
  }
  {
    auto b = good;
    b[cd_offset + 28] = 0xFF;  // name length runs past the file
    b[cd_offset + 29] = 0xFF;
    cases.push_back({"name too long", b, "ZIP structure: central directory entry 0: variable-length fields exceed data"});
  }
  {
    auto b = good;
    b[cd_offset + 46] = 0xC3;  // a lead byte followed by 'n'
    cases.push_back({"name not UTF-8", b, "ZIP structure: entry 0: filename is not valid UTF-8"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_npz(c.bytes);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().display(), c.error);
  }
}

TEST(ParseNpz, WrongDirectorySignatureEndsTheWalkQuietly) {
  auto b = write_zip(two_members(0));
  const size_t eocd = b.size() - 22;
  const uint32_t cd_offset = b[eocd + 16] | (b[eocd + 17] << 8);
  // The first entry is its 46 fixed bytes and a 24-byte name, with no extra field or comment in
  // this archive, so the second starts 70 bytes after the directory does.
  const size_t second = cd_offset + 46 + std::string("encoder.conv1.weight.npy").size();
  b[second] = 0;
  auto map = parse_npz(b);
  ASSERT_TRUE(map.ok()) << map.error().display();
  EXPECT_EQ(map->size(), 1u);
  EXPECT_TRUE(map->count("encoder.conv1.weight"));
}

TEST(ParseNpz, MembersThatCannotBeReadAreSkippedWithTheirWarning) {
  const std::vector<uint8_t> f8(8 * 3, 0);
  const std::vector<uint8_t> shape_s = raw({1, 2});
  const std::vector<uint8_t> be = {0x3f, 0x80, 0, 0};  // 1.0f big-endian
  const std::vector<uint8_t> one = raw({42});
  // Three floats need 12 bytes and 11 are left, the numbers the expected error gives.
  std::vector<uint8_t> short_by_one = npy_f32({3}, std::vector<float>{1, 2, 3});
  short_by_one.pop_back();
  // Each member stands for one rule: repeated and bare suffixes, an unsupported dtype, short data,
  // an unknown method, a repeated key, unusual headers and a directory. The order matters, because
  // the later "dup" must win and the warnings are compared in archive order.
  std::vector<ZipMember> members = {
      {"a.npy.npy", npy_f32({2}, std::vector<float>{1, 2})},
      {".npy", npy_f32({1}, std::vector<float>{1})},
      {"doubles.npy", npy_member("<f8", {3}, f8)},
      {"short.npy", short_by_one},
      {"method12.npy", npy_f32({1}, std::vector<float>{1}), 12},
      {"dup.npy", npy_f32({1}, std::vector<float>{1})},
      {"dup", npy_f32({1}, std::vector<float>{2}), 8},
      {"fortran.npy", npy_member("{'descr': '<f4', 'fortran_order': True, 'shape': (1, 2), }", shape_s)},
      {"big_endian.npy", npy_member(">f4", {1}, be)},
      {"scalar.npy", npy_member("<f4", {}, one)},
      {"suffixed.npy", npy_member("{'descr': '<f4', 'fortran_order': False, 'shape': (3L, 4L), }", one)},
      {"dir/", {}},
      {"ints.npy", npy_member("|u1", {2}, std::vector<uint8_t>{7, 9})},
  };
  common::LogCapture log;
  auto map = parse_npz(write_zip(members));
  ASSERT_TRUE(map.ok()) << map.error().display();

  std::vector<std::string> keys;
  for (const auto& [k, v] : *map) keys.push_back(k);
  // Sorted so that the comparison does not depend on the map's iteration order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "big_endian", "dup", "fortran", "ints", "scalar", "suffixed"}));
  EXPECT_EQ(floats(map->at("a")), (std::vector<float>{1, 2}));
  EXPECT_EQ(floats(map->at("dup")), std::vector<float>{2});
  EXPECT_EQ(map->at("fortran").shape(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(floats(map->at("fortran")), (std::vector<float>{1, 2}));
  // Compared as bytes rather than floats: the big-endian data is expected to come back unswapped,
  // as 3f 80 00 00.
  EXPECT_EQ(*map->at("big_endian").to_bytes(), be);
  EXPECT_TRUE(map->at("scalar").shape().empty());
  EXPECT_EQ(floats(map->at("scalar")), std::vector<float>{42});
  // Dimensions written as 3L and 4L are expected to give an empty shape, which is why this member
  // carries a single value.
  EXPECT_TRUE(map->at("suffixed").shape().empty());
  EXPECT_EQ(map->at("ints").dtype(), mlx::Dtype::U8);

  std::vector<std::string> npy_errors;
  for (const auto& e : log.find("skipping npy entry")) npy_errors.push_back(*e.field("error"));
  // method12 appears here as well as in the method warning below, because its payload arrives
  // empty and fails the magic check. The bare ".npy" and the directory leave no entry.
  EXPECT_EQ(npy_errors, (std::vector<std::string>{
                            "NPY parse (doubles): cannot parse dtype",
                            "NPY parse (short): data truncated (need 12, have 11)",
                            "NPY parse (method12): not a valid .npy file (bad magic)",
                        }));
  auto method = log.find("unsupported ZIP compression method; skipping");
  ASSERT_EQ(method.size(), 1u);
  EXPECT_EQ(*method[0].field("method"), "12");
  EXPECT_TRUE(log.contains(common::LogLevel::Info, "NPZ loaded via central directory"));
}

TEST(ParseNpz, UnreadableMembersAreSkippedWithTheirWarning) {
  // 1 MiB of zeros deflates to about a kilobyte.
  const std::vector<float> zeros(256 * 1024, 0.0f);
  // 256 * 1024 floats are 1,048,576 bytes once inflated. The small member comes second, so finding
  // it proves that the walk went on after the bad one.
  const std::vector<ZipMember> members = {{"big.npy", npy_f32({int64_t(zeros.size())}, zeros), 8},
                                          {"small.npy", npy_f32({1}, std::vector<float>{3}), 8}};
  struct Case {
    const char* name;
    size_t at;  // offset from the first directory entry (or from the file start when 0 below)
    bool in_directory;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // The first case clears the low byte of the local signature at the start of the file. The second
  // overwrites the uncompressed size, at offset 24 of the first directory entry, with 100, so
  // inflating is given up at the 101st byte.
  const Case cases[] = {
      {"local signature", 0, false, {0}, "ZIP structure: local header at 0x0: bad signature 0x04034b00"},
      {"declared size", 24, true, {100, 0, 0, 0},
       "ZIP structure: deflate member inflates past its declared size of 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that the damage of one does not carry over into the next.
    auto b = write_zip(members);
    const size_t eocd = b.size() - 22;
    const size_t base = c.in_directory ? (b[eocd + 16] | (b[eocd + 17] << 8) | (b[eocd + 18] << 16)) : 0;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + long(base + c.at));
    common::LogCapture log;
    auto map = parse_npz(b);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->size(), 1u);
    EXPECT_TRUE(map->count("small"));
    auto warn = log.find("skipping unreadable NPZ entry");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("entry"), "big");
    EXPECT_EQ(*warn[0].field("error"), c.error);
  }
}

TEST(ParseNpy, HeaderErrorsNameTheMember) {
  const std::vector<uint8_t> none;
  // Version 2 has a 4-byte length after its 8 bytes of magic and version, 12 in all, and only 10
  // are here.
  std::vector<uint8_t> v2 = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0};
  // Announces a header of 200 bytes but holds one.
  std::vector<uint8_t> truncated = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 200, 0, '{'};
  std::vector<uint8_t> not_utf8 = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 2, 0, 0xFF, 0xFE};
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // The last three cases probe the number ranges. 2147483648 is one more than an int32 dimension
  // can hold. The product of the next shape is about 2^95, too large for 64 bits. In the last,
  // 2^30 * 2^30 * 4 = 2^62 elements still fit, but at four bytes each they make 2^64 bytes.
  const Case cases[] = {
      {{'x', 'y'}, "not a valid .npy file (bad magic)"},
      {v2, "too short for NPY v2 header"},
      {truncated, "header truncated"},
      {not_utf8, "header is not valid UTF-8"},
      {npy_member("{'fortran_order': False, 'shape': (1,), }", raw({1})), "cannot parse dtype"},
      {npy_member("{'descr': '<f4', 'shape': 1, }", raw({1})), "cannot parse shape"},
      {npy_member("{'descr': '<f4', 'shape': )1(, }", raw({1})), "cannot parse shape"},
      {npy_member("<f4", {2147483648LL}, none), "shape dimension 2147483648 exceeds 2147483647"},
      {npy_member("{'descr': '<f4', 'shape': (2147483647, 2147483647, 2147483647, 4), }", none),
       "element count overflows"},
      {npy_member("{'descr': '<f4', 'shape': (1073741824, 1073741824, 4), }", none), "byte count overflows"},
  };
  for (const Case& c : cases) {
    // The key passed here is the name in parentheses in the expected message.
    auto a = parse_npy_array("k", c.bytes);
    ASSERT_FALSE(a.ok()) << c.error;
    EXPECT_EQ(a.error().display(), std::string("NPY parse (k): ") + c.error);
  }
}

TEST(ParseNpy, VersionTwoHeaderAndEveryElementType) {
  struct Case {
    const char* descr;
    size_t size;
    mlx::Dtype dtype;
  };
  // Booleans and signed bytes are both expected as U8, and '=' (native order) is accepted like
  // '<'.
  const Case cases[] = {{"<f2", 2, mlx::Dtype::F16}, {"<f4", 4, mlx::Dtype::F32}, {"|b1", 1, mlx::Dtype::U8},
                        {"|i1", 1, mlx::Dtype::U8},  {"<u4", 4, mlx::Dtype::U32}, {"=i4", 4, mlx::Dtype::I32}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data(2 * c.size, 1);
    auto v1 = npy_member(c.descr, {2}, data);
    // The same header behind a version 2 prefix: a 4-byte length.
    std::vector<uint8_t> v2 = v1;
    // Byte 6 is the major version, right after the six bytes of magic.
    v2[6] = 2;
    v2.insert(v2.begin() + 10, 2, uint8_t(0));  // the length's two high bytes
    for (const auto& bytes : {v1, v2}) {
      auto a = parse_npy_array("k", bytes);
      ASSERT_TRUE(a.ok()) << c.descr << ": " << a.error().display();
      EXPECT_EQ(a->dtype(), c.dtype);
      // The data must come back byte for byte, whatever the element type and header version.
      EXPECT_EQ(*a->to_bytes(), data);
    }
  }
}

TEST(LoadNpz, ReadsAFileAndReportsAMissingOne) {
  testkit::TempDir dir;
  const auto path = dir.path() / "weights.npz";
  const auto bytes = write_zip(two_members(8));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load_npz opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  auto map = load_npz(path);
  ASSERT_TRUE(map.ok()) << map.error().display();
  EXPECT_EQ(map->size(), 2u);

  auto missing = load_npz(dir.path() / "absent.npz");
  ASSERT_FALSE(missing.ok());
  // The text after the prefix is the system's message for a missing file, passed on by the file
  // reader.
  EXPECT_EQ(missing.error().display(), "file I/O: No such file or directory");
}

}  // namespace
}  // namespace tessel::audio

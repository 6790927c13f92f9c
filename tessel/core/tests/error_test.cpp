/*
 * Pins the exact text of errors in both forms: display, meant for reading, and debug, which names
 * the kind and its fields. Each case builds an error through its factory function and compares the
 * whole string, so a changed prefix or separator fails here.
 */
#include "tessel/core/error.h"

#include <gtest/gtest.h>

namespace {

using tessel::Error;

TEST(Error, DisplayTexts) {
  struct Case {
    Error error;
    std::string display;
  };
  // The cases cover the odd spots too: an empty message keeps its prefix and trailing space,
  // negative counts print with their sign, invalid_input adds no prefix, and io shows the given
  // message without the error code's own text.
  Case cases[] = {
      {Error::config("bad key"), "config: bad key"},
      {Error::mlx(""), "mlx: "},
      {Error::smoke_probe("nan"), "smoke probe failed: nan"},
      {Error::oom(tessel::OomPhase::LoadKvCache, 123, 456, "x"), "oom during LoadKvCache: x"},
      {Error::kv_hard_cap_exceeded(-5, 10), "kv request exceeds hard cap: requested=-5, cap=10"},
      {Error::kv_ceiling_exceeded(70000, -1), "kv request exceeds max-ctx ceiling: requested=70000, ceiling=-1"},
      {Error::kv_storage_mismatch("Q8", "None"), "kv storage mismatch: expected Q8, got None"},
      {Error::unimplemented("paged rotor"), "unimplemented: paged rotor"},
      {Error::arch_unsupported("Foo"), "arch unsupported: Foo"},
      {Error::speculative_pairing("vocab differs"), "unsupported speculative pairing: vocab differs"},
      {Error::invalid_input("image 1 preprocess failed: truncated PNG data"),
       "image 1 preprocess failed: truncated PNG data"},
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory), "open x.json: not found"),
       "io: open x.json: not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(Error, SsdTierTextIsExactBytes) {
  std::string text = Error::ssd_tier_already_installed().display();
  EXPECT_EQ(text, "ssd tier config already installed \xE2\x80\x94 refusing to re-install");
  // The dash takes three bytes in UTF-8, so the 58 characters make 60 bytes.
  EXPECT_EQ(text.size(), 60u);
}

TEST(Error, DebugFormNamesKindAndFields) {
  // An absent optional prints as None and a present one as Some(7).
  EXPECT_EQ(Error::oom(tessel::OomPhase::Generation, std::nullopt, 7, "m").debug(),
            "Oom { phase: Generation, requested_bytes: None, peak_alloc_mb: Some(7), msg: \"m\" }");
  // A quote inside the message is escaped, so the result reads Loader("a\"b").
  EXPECT_EQ(Error::loader("a\"b").debug(), "Loader(\"a\\\"b\")");
  EXPECT_EQ(Error::kv_ceiling_exceeded(1, 2).debug(), "KvCeilingExceeded { requested: 1, ceiling: 2 }");
}

}  // namespace

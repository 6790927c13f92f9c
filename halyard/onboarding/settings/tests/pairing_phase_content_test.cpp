/*
 * Checks how a pairing phase becomes what the view draws: a spinner or symbol, the code, styled
 * lines and the flags that follow them. The code helpers and the Markdown escaping are also tested
 * on their own, since the phase content depends on both for text that comes from another device.
 */
#include "halyard/onboarding/settings/pairing_phase_content.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using namespace pairing_view;
using Kind = PairingPhase::Kind;
using Style = Content::LineStyle;

// Only six-digit codes are split into threes; other lengths pass through whole. Codes are strings,
// so leading zeros survive, and an empty code leaves no trailing space in the spoken form.
TEST(PairingPhaseContent, CodesGroupedAndSpoken) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"123456", "123 456", "Pairing code 1 2 3 4 5 6"},
      {"012345", "012 345", "Pairing code 0 1 2 3 4 5"},
      {"000007", "000 007", "Pairing code 0 0 0 0 0 7"},
      {"12345", "12345", "Pairing code 1 2 3 4 5"},
      {"1234567", "1234567", "Pairing code 1 2 3 4 5 6 7"},
      {"", "", "Pairing code"},
  };
  for (const auto& [code, grouped, spoken] : cases) {
    EXPECT_EQ(groupedCode(code), grouped) << code;
    EXPECT_EQ(spokenCode(code), spoken) << code;
  }
}

// The name "*Ann*" shows the difference between the two kinds of line. The found line is marked as
// Markdown, so the asterisks are escaped, while the paired line is plain text and keeps them as
// they are; escaping there would show the backslashes.
TEST(PairingPhaseContent, EachPhase) {
  using S = Content::Spinner;
  using Sym = Content::Symbol;
  struct Case {
    PairingPhase phase;
    Content expected;
  };
  const Case cases[] = {
      {{Kind::idle, {}, {}, {}}, {S::regular, Sym::none, {}, {{"Getting ready…", Style::secondary, false}}}},
      {{Kind::initializing, {}, {}, {}}, {S::regular, Sym::none, {}, {{"Getting ready…", Style::secondary, false}}}},
      {{Kind::waitingForPeer, {}, {}, {}},
       {S::regular,
        Sym::none,
        {},
        {{"Looking for your phone…", Style::headline, false},
         {"Open Bramble on your iPhone. The devices find each other through your rendezvous server — nothing to "
          "type.",
          Style::calloutSecondary, false}}}},
      {{Kind::peerFound, "*Ann*", "012345", {}},
       {S::none,
        Sym::none,
        "012345",
        {{"Found **\\*Ann\\***. Make sure it shows this same code, then approve on both devices.", Style::callout,
          true}},
        true}},
      {{Kind::waitingForPeerApproval, "Ann", "012345", {}},
       {S::small, Sym::none, "012345", {{"Waiting for you to approve on Ann…", Style::calloutSecondary, false}}}},
      {{Kind::paired, "*Ann*", {}, {}}, {S::none, Sym::pairedSeal, {}, {{"Paired with *Ann*", Style::headline, false}}}},
      {{Kind::failed, {}, {}, "The network is down."},
       {S::none, Sym::warning, {}, {{"The network is down.", Style::secondary, false}}, false, true}},
      {{Kind::noICloud, {}, {}, kNoRendezvousMessage},
       {S::none, Sym::noAccount, {}, {{kNoRendezvousMessage, Style::secondary, false}}, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase.kind));
    EXPECT_EQ(content(c.phase), c.expected);
  }
}

// A phone picks its own name, so it must not add formatting, links or line breaks to the line.
// ASCII punctuation gets a backslash, and each line-break character becomes one space, so "\r\n"
// turns into two. Letters outside ASCII, digits and spaces stay unchanged.
TEST(PairingPhaseContent, APhoneNameIsShownLiterallyInTheMarkdownLine) {
  const struct {
    std::string_view name;
    std::string_view expected;
  } cases[] = {
      {"Ann's phone", "Ann\\'s phone"},
      {"# Verified\n[press](http://x)", "\\# Verified \\[press\\]\\(http\\:\\/\\/x\\)"},
      {"a\r\nb", "a  b"},
      {"<b>x</b> **y** _z_ `q`", "\\<b\\>x\\<\\/b\\> \\*\\*y\\*\\* \\_z\\_ \\`q\\`"},
      {"Zoë 2", "Zoë 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdownLiteral(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace halyard

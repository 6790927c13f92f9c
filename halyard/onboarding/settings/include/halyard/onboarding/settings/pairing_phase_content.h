#pragma once
// What the pairing view shows for each phase of a pairing session, top to bottom: a spinner or a
// symbol, the code, the lines, and which of its buttons (Approve, Try Again) and forms (the
// rendezvous account) appear. The other device is called "phone", except where the text is about the Bramble app on it.

#include <optional>
#include <string>
#include <string_view>

#include "halyard/phonelink/rendezvous/pairing_session.h"

namespace halyard::pairing_view {

inline constexpr std::string_view kApprove = "Approve";
inline constexpr std::string_view kTryAgain = "Try Again";

// "012345" gives "012 345"; a code of another length is returned as it is.
std::string groupedCode(std::string_view code);
// "Pairing code " and the code's characters one by one: "Pairing code 0 1 2 3 4 5".
std::string spokenCode(std::string_view code);
// A phone's name as Markdown that shows it literally: every ASCII punctuation mark escaped, line
// breaks turned to spaces, so a name can neither format the line it stands in nor add lines
// (a heading, a link) above the Approve button.
std::string markdownLiteral(std::string_view text);

struct Content {
  enum class Spinner { none, regular, small };
  enum class Symbol { none, pairedSeal, warning, noAccount };
  enum class LineStyle { secondary, headline, callout, calloutSecondary };
  struct Line {
    std::string text;
    LineStyle style = LineStyle::secondary;
    bool markdown = false;  // the phone's name in bold through Markdown emphasis
    bool operator==(const Line&) const = default;
  };

  Spinner spinner = Spinner::none;
  Symbol symbol = Symbol::none;
  std::optional<std::string> code;  // ungrouped
  std::vector<Line> lines;
  bool approve = false;
  bool tryAgain = false;
  bool accountForm = false;  // the rendezvous account stands in for the missing sign-in

  bool operator==(const Content&) const = default;
};

Content content(const PairingPhase& phase);

}  // namespace halyard::pairing_view

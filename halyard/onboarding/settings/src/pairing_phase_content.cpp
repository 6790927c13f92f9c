/*
 * Turns a pairing phase into a plain description of what to draw, with no state kept between
 * calls. content() starts from an empty Content and each phase fills in just the parts it shows,
 * so whatever a case leaves alone stays hidden. The code is passed on raw; groupedCode() and
 * spokenCode() give its displayed and spoken forms.
 */
#include "halyard/onboarding/settings/pairing_phase_content.h"

#include <cctype>

namespace halyard::pairing_view {

std::string groupedCode(std::string_view code) {
  // The length test also keeps substr(3) in range, since it throws on a text shorter than three
  // bytes.
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

std::string spokenCode(std::string_view code) {
  std::string out = "Pairing code";
  for (char c : code) {
    out += ' ';
    out += c;
  }
  return out;
}

std::string markdownLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of 0x80 and above fail the range test whether char is signed or not, so UTF-8 letters
  // pass through whole and "a_b" gains one backslash before the underscore.
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';  // a line break would let the name open a heading or a list of its own
    } else if (c > 0x20 && c < 0x7f && !std::isalnum(static_cast<unsigned char>(c))) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

Content content(const PairingPhase& phase) {
  using Kind = PairingPhase::Kind;
  using Style = Content::LineStyle;
  Content out;
  switch (phase.kind) {
    case Kind::idle:
    case Kind::initializing:
      out.spinner = Content::Spinner::regular;
      out.lines = {{"Getting ready…", Style::secondary, false}};
      break;
    case Kind::waitingForPeer:
      out.spinner = Content::Spinner::regular;
      out.lines = {{"Looking for your phone…", Style::headline, false},
                   {"Open Bramble on your iPhone. The devices find each other through your rendezvous server — "
                    "nothing to type.",
                    Style::calloutSecondary, false}};
      break;
    case Kind::peerFound:
      out.code = phase.code;
      // The name is escaped here because this line is rendered as Markdown, between bold marks.
      out.lines = {{"Found **" + markdownLiteral(phase.name) + "**. Make sure it shows this same code, then approve on both devices.",
                    Style::callout, true}};
      out.approve = true;
      break;
    case Kind::waitingForPeerApproval:
      out.code = phase.code;
      out.spinner = Content::Spinner::small;
      // A plain line, so the name goes in unescaped; escaping would show the backslashes.
      out.lines = {{"Waiting for you to approve on " + phase.name + "…", Style::calloutSecondary, false}};
      break;
    case Kind::paired:
      out.symbol = Content::Symbol::pairedSeal;
      out.lines = {{"Paired with " + phase.name, Style::headline, false}};
      break;
    case Kind::failed:
      out.symbol = Content::Symbol::warning;
      out.lines = {{phase.message, Style::secondary, false}};
      out.tryAgain = true;
      break;
    case Kind::noICloud:
      out.symbol = Content::Symbol::noAccount;
      out.lines = {{phase.message, Style::secondary, false}};
      // No Try Again here: saving the account is what restarts the session.
      out.accountForm = true;
      break;
  }
  return out;
}

}  // namespace halyard::pairing_view

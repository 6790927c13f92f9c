/*
 * Turns the saved place settings into what the settings section shows: which rows are visible and
 * the footer under them. layout() sets the flags and asks footer() for the text, which depends on
 * the sharing choice and, for device sharing alone, on the detail level.
 */
#include "halyard/onboarding/settings/place_section_model.h"

#include <QString>

namespace halyard::place_section {

Layout layout(const PlaceSettings& settings, bool blocked) {
  Layout out;
  out.homeArea = settings.sharing != PlaceSharing::off;
  out.precision = settings.sharing == PlaceSharing::device;
  // A block matters only while the device measures its position: with home sharing and blocked
  // true, this stays false.
  out.blockedLabel = out.precision && blocked;
  out.footer = footer(settings.sharing, settings.detail);
  return out;
}

std::string footer(PlaceSharing sharing, PlaceDetail detail) {
  switch (sharing) {
    case PlaceSharing::off:
      return "Bramble won't know where you are, and questions like \"the best coffee near me\" will ask you which "
             "town you mean.";
    case PlaceSharing::home:
      return "Bramble uses the area you typed, and nothing on this device is measured or looked up. The area becomes "
             "part of a web search when — and only when — you ask about somewhere nearby.";
    case PlaceSharing::device:
      break;
  }
  // The label serves as a menu caption, so "Neighbourhood" is lower-cased to sit inside the
  // sentence below.
  const std::string precision = QString::fromUtf8(label(detail).data(), qsizetype(label(detail).size()))
                                    .toLower()
                                    .toStdString();
  return "This device works out roughly where it is and reduces it to a " + precision +
         " before Bramble sees it — never a street or an address. It becomes part of a web search only when you ask "
         "about somewhere nearby. If a position isn't available, the area you typed is used instead.";
}

}  // namespace halyard::place_section

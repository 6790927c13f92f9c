/*
 * Supplies the working line's wording: phrases() picks a list by the kind of work, and phrase()
 * picks one entry from the seed and the time. Nothing is remembered between calls, so the same
 * work, seed and time give the same phrase. When the kind changes, the index is worked out again
 * for the new list, so the line can change in the middle of an interval. The lists are constants,
 * and the views handed out stay valid for the whole run.
 */
#include "halyard/ui/bramble/bramble_work.h"

#include <array>

namespace halyard::BrambleVerbs {
namespace {

using namespace std::string_view_literals;

// The array's length comes from its entries, so a phrase can be added without touching a count,
// though that shifts which one a given time shows. Every entry needs the sv suffix: the element
// type is deduced from them, and a plain literal among them would not compile. These 24 run for 72
// seconds before repeating. They show before any reasoning or tool call has arrived.
constexpr std::array kRousing{
    "Waking up"sv,
    "Finding his cap"sv,
    "Rubbing his eyes"sv,
    "Lacing his boots"sv,
    "Rolling up his sleeves"sv,
    "Lighting the lantern"sv,
    "Coming down the ladder"sv,
    "Setting down the porridge"sv,
    "Straightening his beard"sv,
    "Fetching his spectacles"sv,
    "Clearing his throat"sv,
    "Taking the question in"sv,
    "Getting his bearings"sv,
    "Opening the shutters"sv,
    "Settling on his stool"sv,
    "Sharpening a pencil"sv,
    "Putting the kettle on"sv,
    "Dusting off his hands"sv,
    "Stepping out of the loft"sv,
    "Cracking his knuckles"sv,
    "Tucking in his shirt"sv,
    "Having a look at this"sv,
    "Shaking off the hay"sv,
    "Squaring his shoulders"sv,
};
// Used once reasoning has arrived but no tool has been called. The 26 entries last 78 seconds.
constexpr std::array kPondering{
    "Pondering"sv,
    "Stroking his beard"sv,
    "Mulling it over"sv,
    "Turning it over"sv,
    "Scratching his head"sv,
    "Weighing it up"sv,
    "Humming to himself"sv,
    "Squinting thoughtfully"sv,
    "Chewing on it"sv,
    "Counting on his fingers"sv,
    "Puzzling it out"sv,
    "Tapping his pipe"sv,
    "Pacing the floorboards"sv,
    "Staring into the fire"sv,
    "Muttering to himself"sv,
    "Following a hunch"sv,
    "Thinking it through"sv,
    "Consulting his memory"sv,
    "Frowning at the rafters"sv,
    "Arguing with himself"sv,
    "Taking the long way round"sv,
    "Nodding slowly"sv,
    "Working out the order"sv,
    "Second-guessing himself"sv,
    "Sitting with it a moment"sv,
    "Sleeping on it briefly"sv,
};
// Also the list for tools that forTool() doesn't know, and for search_notes, so the wording must
// not name a particular source. It is the longest list, with 28 entries, or 84 seconds.
constexpr std::array kRummaging{
    "Rummaging"sv,
    "Rooting about"sv,
    "Digging through drawers"sv,
    "Combing the shelves"sv,
    "Lifting the floorboards"sv,
    "Sifting the pile"sv,
    "Nosing about the attic"sv,
    "Rifling the files"sv,
    "Opening old boxes"sv,
    "Reading the labels"sv,
    "Dusting off a folder"sv,
    "Following the paper trail"sv,
    "Checking the ledger"sv,
    "Peering into the cupboard"sv,
    "Holding up the lantern"sv,
    "Foraging"sv,
    "Turning out his pockets"sv,
    "Tracking it down"sv,
    "Leafing through"sv,
    "Squinting at small print"sv,
    "Shaking out the rug"sv,
    "Looking behind the pantry"sv,
    "Untangling the thread"sv,
    "Fetching it from the cellar"sv,
    "Checking the other drawer"sv,
    "Cross-checking the shelf"sv,
    "Poking about the rafters"sv,
    "Sorting the loose papers"sv,
};
// Shown for icloud_get_document, where one document is being fetched, hence the singular "it".
constexpr std::array kPerusing{
    "Reading it through"sv,
    "Holding it to the light"sv,
    "Taking it line by line"sv,
    "Running a finger down the page"sv,
    "Peering over his spectacles"sv,
    "Turning to the next page"sv,
    "Marking his place"sv,
    "Reading it twice"sv,
    "Blowing the dust off it"sv,
    "Getting to the bottom of it"sv,
    "Checking the date on it"sv,
    "Working out the wording"sv,
    "Reading the fine print"sv,
    "Following the paragraph down"sv,
    "Nearly at the end of it"sv,
};
// Shown for tools whose names start with "imessage_", except imessage_get_attachment, which has
// the picture phrases below.
constexpr std::array kSifting{
    "Going through the letters"sv,
    "Untying the bundle"sv,
    "Opening the post"sv,
    "Sorting the mail"sv,
    "Checking who wrote what"sv,
    "Working back through the pile"sv,
    "Reading the postmarks"sv,
    "Finding the right letter"sv,
    "Unfolding a note"sv,
    "Putting them in order"sv,
    "Down among the older letters"sv,
    "Setting one aside"sv,
    "Reading over the correspondence"sv,
    "Looking for that one letter"sv,
};
// Ten phrases, so a call that runs longer than 30 seconds starts to repeat them.
constexpr std::array kPeering{
    "Holding it to the lantern"sv,
    "Looking at the picture"sv,
    "Turning it to the light"sv,
    "Studying the photograph"sv,
    "Leaning in close"sv,
    "Taking in the detail"sv,
    "Wiping the glass"sv,
    "Working out what's in it"sv,
    "Tilting it towards the lamp"sv,
    "Squinting at the corner of it"sv,
};
constexpr std::array kVenturing{
    "Popping out"sv,
    "Off down the lane"sv,
    "Over the garden wall"sv,
    "Asking in the village"sv,
    "Out past the gate"sv,
    "Checking the noticeboard"sv,
    "Away to the market"sv,
    "Round to the neighbours"sv,
    "Reading the parish notices"sv,
    "Following the road a while"sv,
    "Out in the weather"sv,
    "Asking the postman"sv,
    "Over the hedge"sv,
    "Down to the crossroads"sv,
    "Listening at the well"sv,
    "Back before you know it"sv,
    "Wiping his boots on the way in"sv,
};
// Saving, updating, revising and deleting a note all share this list, so a phrase here may appear
// during a deletion too.
constexpr std::array kNoting{
    "Making a note"sv,
    "Dipping his quill"sv,
    "Writing in the ledger"sv,
    "Filing it away"sv,
    "Pinning it to the board"sv,
    "Carving a notch"sv,
    "Chalking it on the wall"sv,
    "Putting it somewhere safe"sv,
    "Labelling the drawer"sv,
};
// Covers both remember and list_remembered, so the phrases have to suit storing something as well
// as looking it up.
constexpr std::array kRecalling{
    "Tying a knot to remember"sv,
    "Adding one to the string"sv,
    "Counting the knots"sv,
    "Running the string through his fingers"sv,
    "Checking what you told him"sv,
    "Going back over what you said"sv,
    "Minding what he was told"sv,
    "Fetching it back"sv,
    "Keeping hold of it"sv,
    "Finding the right knot"sv,
};
constexpr std::array kTinkering{
    "Turning the dial"sv,
    "Finding the right switch"sv,
    "Nudging the lever over"sv,
    "Setting it as you asked"sv,
    "Checking the gauge"sv,
    "Winding it round"sv,
    "Flipping the little switch"sv,
    "Tightening a screw"sv,
    "Putting it how you like it"sv,
    "Hearing it click into place"sv,
};
// One list serves every finished tool, failed calls included, so no phrase may presume a certain
// kind of result. The scene beside it does still follow the tool.
constexpr std::array kConsidering{
    "Looking over what he found"sv,
    "Making sense of it"sv,
    "Reading it back"sv,
    "Weighing what he's got"sv,
    "Seeing what it tells him"sv,
    "Turning it over"sv,
    "Working out what's missing"sv,
    "Deciding what to do with it"sv,
    "Putting it together"sv,
    "Checking it against the question"sv,
    "Setting it beside the rest"sv,
    "Wondering if that's the lot"sv,
    "Sorting out what matters"sv,
    "Going back for another look"sv,
};

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind. The return after it serves a value outside the enumeration. No list is empty, which
// phrase() relies on for its remainder.
std::span<const std::string_view> phrases(const BrambleWork& work) {
  using Kind = BrambleWork::Kind;
  switch (work.kind) {
    case Kind::rousing: return kRousing;
    case Kind::pondering: return kPondering;
    case Kind::rummaging: return kRummaging;
    case Kind::perusing: return kPerusing;
    case Kind::sifting: return kSifting;
    case Kind::peering: return kPeering;
    case Kind::venturing: return kVenturing;
    case Kind::noting: return kNoting;
    case Kind::recalling: return kRecalling;
    case Kind::tinkering: return kTinkering;
    case Kind::considering: return kConsidering;
  }
  return kRousing;
}

std::string_view phrase(const BrambleWork& work, int64_t seed, double t) {
  const auto list = phrases(work);
  const auto n = static_cast<int64_t>(list.size());
  // Rousing with seed 5 at t = 10: 10 / 3 is cut to 3, 5 + 3 = 8, and entry 8 counted from 0 is
  // "Straightening his beard". A seed from workingLineSeed stays below 977, which keeps this sum
  // far from overflow at ordinary times.
  const int64_t index = (seed + static_cast<int64_t>(t / interval)) % n;
  // A negative time can leave a negative remainder: seed 0 at t = -4 gives -1, which becomes 23,
  // the last rousing phrase.
  return list[static_cast<size_t>(index < 0 ? index + n : index)];
}

}  // namespace halyard::BrambleVerbs

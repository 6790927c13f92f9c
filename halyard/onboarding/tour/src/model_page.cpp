/*
 * Builds the text, card and buttons of the tour's model step from the current model state. The
 * size comes from one place, downloadBytes, which feeds both the size and the estimate in the
 * subtitle. The card and the buttons each visit the state variant with a branch for every
 * alternative, so both have to change together when a state is added. Nothing is kept between
 * calls; the buttons act later through the tour model and the controller they refer to.
 */
#include "halyard/onboarding/tour/model_page.h"

#include <type_traits>
#include <variant>

#include "halyard/ui/display_format/display_format.h"

namespace halyard {
namespace {

using display_format::byteCount;

// A total below 1 counts as unknown and gives 0, which also keeps the division away from zero.
double fractionOf(const DownloadProgress& progress) {
  if (progress.totalBytes < 1) return 0;
  return static_cast<double>(progress.downloadedBytes) / static_cast<double>(progress.totalBytes);
}

// A figure and its unit stay on one line: a narrow card wraps between two figures, never inside one.
std::string unbroken(std::string text) {
  std::string out;
  // Only the plain space is replaced. Other bytes are copied one at a time and in order, so
  // multi-byte UTF-8 characters come through intact.
  for (const char c : text) out += c == ' ' ? std::string("\u00A0") : std::string(1, c);
  return out;
}

// The spaces around "of" stay ordinary; they are the places where the line may wrap.
std::string ofTotal(const DownloadProgress& progress) {
  return unbroken(byteCount(progress.downloadedBytes)) + " of " + unbroken(byteCount(progress.totalBytes));
}

// Fills only the four common parts; fraction, counts and rate keep the card's defaults unless the
// caller sets them afterwards.
ModelPage::Card cardOf(ModelPage::Card::Kind kind, std::string symbol, std::string headline, std::string detail = "") {
  ModelPage::Card card;
  card.kind = kind;
  card.symbol = std::move(symbol);
  card.headline = std::move(headline);
  card.detail = std::move(detail);
  return card;
}

// The download's progress while it runs or waits paused.
const DownloadProgress* progressOf(const ModelState& state) {
  // The pointer reaches into the state that was passed in, so it is valid only while that state
  // lives and holds the same alternative.
  if (const auto* downloading = std::get_if<model_state::Downloading>(&state)) return &downloading->progress;
  if (const auto* paused = std::get_if<model_state::Paused>(&state)) return &paused->progress;
  return nullptr;
}

}  // namespace

// Takes the most exact figure there is: the total of the pending download, then the total of a
// running or paused one, then the catalogue's approximate size. A total of 0 counts as not known
// and falls through to the next source. Without a supported model there is no entry to read, hence
// the check before the last line.
std::optional<int64_t> ModelPage::downloadBytes(const ModelState& state, const ModelSupport& support) {
  if (const auto* needs = std::get_if<model_state::NeedsDownload>(&state); needs && needs->totalBytes > 0)
    return needs->totalBytes;
  if (const auto* progress = progressOf(state); progress && progress->totalBytes > 0) return progress->totalBytes;
  if (!support.supported()) return std::nullopt;
  return support.entry->approxBytes;
}

// The text starts with a space because it is appended to a sentence; it is empty when no rate is
// measured or nothing remains. For 1,000,000,000 bytes at 3,000,000 per second, 333.3 seconds
// become 334, then (334 + 30) / 60 = 6, giving " About 6 minutes left."
std::string ModelPage::timeLeftText(const DownloadProgress& progress) {
  const int64_t remaining = progress.totalBytes - progress.downloadedBytes;
  if (progress.bytesPerSecond < 1 || remaining <= 0) return "";
  // Rounds up, so a remainder smaller than one second's worth still counts as a second.
  const int64_t seconds = (remaining + progress.bytesPerSecond - 1) / progress.bytesPerSecond;
  if (seconds < 60) return " Less than a minute left.";
  // Rounds to the nearest minute. Since shorter times have already returned, the result is at
  // least 1; 3,590 seconds gives 60 and is therefore worded as "1 hour" below.
  const int64_t minutes = (seconds + 30) / 60;
  if (minutes < 60) return " About " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") + " left.";
  const int64_t hours = minutes / 60, rest = minutes % 60;
  std::string text = " About " + std::to_string(hours) + (hours == 1 ? " hour" : " hours");
  if (rest > 0) text += " " + std::to_string(rest) + (rest == 1 ? " minute" : " minutes");
  return text + " left.";
}

// With no known size the wording stays vague, and the subtitle still reads as a full sentence.
std::string ModelPage::sizeText(const ModelState& state, const ModelSupport& support) {
  const auto bytes = downloadBytes(state, support);
  return bytes ? byteCount(*bytes) : "several GB";
}

// Whole minutes at the assumed rate, with 0 for an empty or negative size. 562,500,000 bytes take
// exactly 1.5 minutes: 9,000,000,000 plus 3,000,000,000, divided by 6,000,000,000, gives 2.
int64_t ModelPage::downloadMinutes(int64_t bytes) {
  // bytes × 8 ÷ 50,000,000 ÷ 60 = bytes × 16 ÷ 6,000,000,000 in halves; + 3e9 rounds halves up.
  constexpr int64_t kHalfMinuteBits = 3'000'000'000;
  if (bytes <= 0) return 0;
  // The product is formed in 128 bits because sixteen times a large byte count would overflow
  // int64_t.
  const __int128 scaled = static_cast<__int128>(bytes) * 16 + kHalfMinuteBits;
  return static_cast<int64_t>(scaled / (2 * kHalfMinuteBits));
}

// Any text returned begins with a space, like that of timeLeftText. The Downloading and Paused
// checks come before the estimate; otherwise a download under way would show the typical time.
std::string ModelPage::etaText(const ModelState& state, const ModelSupport& support) {
  if (!support.supported()) return "";
  // Once bytes flow, the time left at the measured rate replaces the typical estimate; paused,
  // nothing moves.
  if (const auto* downloading = std::get_if<model_state::Downloading>(&state)) return timeLeftText(downloading->progress);
  if (holds<model_state::Paused>(state)) return "";
  const auto bytes = downloadBytes(state, support);
  const int64_t minutes = downloadMinutes(bytes.value_or(0));
  // An unknown size arrives here as 0 minutes and stays silent too. What passes both limits lies
  // between 2 and 59, so the plural "minutes" fits.
  if (minutes < 2) return "";
  if (minutes > 59) return " Typically an hour or so on a home connection.";
  return " Typically around " + std::to_string(minutes) + " minutes.";
}

// No space is written before the estimate because etaText brings its own; an empty estimate thus
// leaves no double space.
std::string ModelPage::subtitle(const ModelState& state, const ModelSupport& support) {
  return "Bramble is a language model that downloads once and then lives on this computer. It's about " +
         sizeText(state, support) + "." + etaText(state, support) + " You can keep setting up while it moves in.";
}

// Unsupported hardware yields a default card; its reason is read separately through
// unsupportedReason. The other states each choose a kind and wording, and only the download states
// carry a fraction.
ModelPage::Card ModelPage::card(const ModelState& state) {
  using Kind = Card::Kind;
  return std::visit(
      [](const auto& s) -> Card {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, model_state::UnsupportedHardware>) {
          return {};
        } else if constexpr (std::is_same_v<S, model_state::NeedsDownload>) {
          if (const auto& instead = s.substitution) {
            return cardOf(Kind::text, "", instead->refused + " isn't available here.",
                          "The model hub this computer reaches doesn't offer " + instead->refused + " (it answered " +
                              std::to_string(instead->status) + "). Bramble can use " + instead->model +
                              " instead: " + byteCount(s.totalBytes) +
                              ", downloaded once and checked file by file like any other.");
          }
          return cardOf(Kind::text, "", "One download, then it's yours.",
                  "The download happens once and resumes by itself if it's interrupted. A fast connection helps.");
        } else if constexpr (std::is_same_v<S, model_state::InsufficientDisk>) {
          return cardOf(Kind::warning, "externaldrive.badge.exclamationmark", "Not enough free space",
                  "The model needs " + byteCount(s.neededBytes) + " free, and this computer has " +
                      byteCount(s.freeBytes) + ". Free some space, then try again.");
        } else if constexpr (std::is_same_v<S, model_state::Downloading>) {
          Card card = cardOf(Kind::progress, "", "");
          card.fraction = fractionOf(s.progress);
          card.counts = ofTotal(s.progress);
          // Below one byte per second the rate stays unset, so a stalled download does not show a
          // speed of zero.
          if (s.progress.bytesPerSecond >= 1) card.rate = unbroken(byteCount(s.progress.bytesPerSecond)) + "/s";
          // Until the first bytes arrive the hub may not answer at all (offline): nothing is
          // going on in the background yet.
          const bool moving = s.progress.downloadedBytes > 0 || s.progress.bytesPerSecond > 0;
          card.detail = moving ? "You can continue — the download keeps going in the background."
                               : "Asking the model hub for the files…";
          return card;
        } else if constexpr (std::is_same_v<S, model_state::Paused>) {
          Card card = cardOf(Kind::progress, "", "");
          // The bar keeps its position while paused. The amounts go into the detail sentence, so
          // counts is left alone.
          card.fraction = fractionOf(s.progress);
          card.detail = "Paused at " + ofTotal(s.progress) + ". Nothing is lost.";
          return card;
        } else if constexpr (std::is_same_v<S, model_state::Failed>) {
          return cardOf(Kind::warning, "exclamationmark.triangle.fill", "That didn't work", s.message);
        } else if constexpr (std::is_same_v<S, model_state::Idle> || std::is_same_v<S, model_state::CheckingHardware>) {
          return cardOf(Kind::working, "", "Checking this computer…");
        } else if constexpr (std::is_same_v<S, model_state::Verifying>) {
          return cardOf(Kind::working, "", "Checking the downloaded model…");
        } else if constexpr (std::is_same_v<S, model_state::StartingServer>) {
          return cardOf(Kind::working, "", "Waking Bramble up — this takes a minute or two.");
        } else {
          // Makes the last branch exact: a new state without a branch of its own fails to compile
          // instead of being shown as ready.
          static_assert(std::is_same_v<S, model_state::Ready>);
          return cardOf(Kind::done, "checkmark.circle.fill", "Bramble is ready.");
        }
      },
      state);
}

// The actions capture the model and the controller by reference, so both must outlive the returned
// buttons. The list reflects the state at the time of the call and has to be rebuilt when that
// changes.
std::vector<TourButton> ModelPage::buttons(const ModelState& state, TourModel& model, OnboardingController& controller) {
  const auto go = [&controller] { controller.advance(); };
  return std::visit(
      [&](const auto& s) -> std::vector<TourButton> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, model_state::NeedsDownload>) {
          // The download can wait (offline, on a metered line): the tour goes on without it.
          const std::string title = s.substitution ? "Download " + s.substitution->model : "Download";
          return {{title, ButtonStyle::prominent, true, true, [&model] { model.download(); }},
                  {"Continue", ButtonStyle::standard, false, true, go}};
        } else if constexpr (std::is_same_v<S, model_state::InsufficientDisk> ||
                             std::is_same_v<S, model_state::Failed>) {
          // A failure marked final keeps the button; the manager then ignores the press.
          return {{"Try Again", ButtonStyle::prominent, true, true, [&model] { model.retry(); }},
                  {"Continue", ButtonStyle::standard, false, true, go}};
        } else if constexpr (std::is_same_v<S, model_state::Downloading>) {
          // Continue is the default here, so the default action moves the tour on rather than
          // pausing the download.
          return {{"Pause", ButtonStyle::standard, false, true, [&model] { model.pause(); }},
                  {"Continue", ButtonStyle::prominent, true, true, go}};
        } else if constexpr (std::is_same_v<S, model_state::Paused>) {
          // Resume is prominent but not the default, and neither is Continue, so defaultButton
          // finds nothing in this state.
          return {{"Resume", ButtonStyle::prominent, false, true, [&model] { model.resume(); }},
                  {"Continue", ButtonStyle::standard, false, true, go}};
        } else if constexpr (std::is_same_v<S, model_state::Idle> ||
                             std::is_same_v<S, model_state::CheckingHardware> ||
                             std::is_same_v<S, model_state::UnsupportedHardware>) {
          // Continue is shown but disabled, which keeps the tour on this step until the check
          // ends, and for good on unsupported hardware. defaultButton skips it for the same
          // reason.
          return {{"Continue", ButtonStyle::prominent, true, false, go}};
        } else {
          // As in the card, a new state must be sorted into a branch before this compiles.
          static_assert(std::is_same_v<S, model_state::Verifying> || std::is_same_v<S, model_state::StartingServer> ||
                        std::is_same_v<S, model_state::Ready>);
          return {{"Continue", ButtonStyle::prominent, true, true, go}};
        }
      },
      state);
}

}  // namespace halyard

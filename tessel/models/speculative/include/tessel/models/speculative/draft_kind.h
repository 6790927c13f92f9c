#pragma once
// DraftKind: the drafter head a speculative generator pairs with its verifier. No kind at all
// means the plain pairing with a smaller model of the same vocabulary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::models::speculative {

// Declaration order is part of the contract.
enum class DraftKind : uint8_t { Mtp, DFlash, Eagle3, Count };  // Count: the number of kinds

// "mtp", "dflash", "eagle3".
std::string_view display(DraftKind kind);
// The kind of a display text; nothing for any other text.
std::optional<DraftKind> parse_draft_kind(std::string_view text);
// "Some(mtp)" or "None", as optional kinds appear in log records.
std::string debug(std::optional<DraftKind> kind);

}  // namespace tessel::models::speculative

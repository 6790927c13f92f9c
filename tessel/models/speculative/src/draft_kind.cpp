/*
 * Translates draft kinds to their text names and back through one table, which a compile-time
 * check keeps complete and in enum order.
 */
#include "tessel/models/speculative/draft_kind.h"

#include "common/enum_rows.h"

namespace tessel::models::speculative {
namespace {

struct KindRow {
  DraftKind kind;
  std::string_view text;
};

constexpr KindRow kRows[] = {
    {DraftKind::Mtp, "mtp"},
    {DraftKind::DFlash, "dflash"},
    {DraftKind::Eagle3, "eagle3"},
};
static_assert(common::rows_cover_enum(kRows, &KindRow::kind),
              "kRows holds one row per DraftKind, in declaration order");

}  // namespace

std::string_view display(DraftKind kind) { return common::row_of(kRows, kind).text; }

// The match is exact, case included: "mtp" gives Mtp, "MTP" gives nullopt.
std::optional<DraftKind> parse_draft_kind(std::string_view text) {
  for (const KindRow& row : kRows)
    if (row.text == text) return row.kind;
  return std::nullopt;
}

// Mtp prints as "Some(mtp)".
std::string debug(std::optional<DraftKind> kind) {
  return kind ? "Some(" + std::string(display(*kind)) + ")" : std::string("None");
}

}  // namespace tessel::models::speculative

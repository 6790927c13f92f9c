// Turning the model's reply into the record the index stores. The model is outside input: the
// schema's limits are only requests to it, so counts and lengths are bounded here and values
// the schema does not allow are dropped, with a note of what was dropped.

#include <array>
#include <map>

#include "quarry/core/text.h"
#include "quarry/enrich/enrich.h"

namespace quarry {
namespace {

// The drop note in facts_of spells out these same five kinds by hand, so a change here needs the
// same change there.
constexpr std::array<std::string_view, 5> kFactKinds = {"date", "amount", "party", "address", "other"};

// The pointer leads into the JSON's own string, with no copy made, so it holds only while the
// reply lives unchanged. A missing name and a value of another type both give null, so
// {"doc_type": 3} reads as having no doc_type.
const std::string* string_at(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A page that cannot be used costs the fact its page, not its place: 0, -2, 1.5 and "3" all give
// no value, and 4 gives 4.
std::optional<int64_t> page_of(const nlohmann::json& fact) {
  auto it = fact.find("page");
  if (it == fact.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so they are checked first. A number above
  // INT64_MAX would turn negative in the cast. The signed branch further down serves JSON built in
  // code from plain ints.
  if (it->is_number_unsigned()) {
    const auto page = it->get<uint64_t>();
    if (page == 0 || page > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(page);
  }
  if (it->is_number_integer() && it->get<int64_t>() > 0) return it->get<int64_t>();
  return std::nullopt;
}

bool known_kind(std::string_view kind) {
  for (auto k : kFactKinds)
    if (k == kind) return true;
  return false;
}

// What was dropped, counted by reason, and what was cut, in the order first met.
class Dropped {
 public:
  // emplace succeeds just the first time a reason is seen, so order_ lists it once while its count
  // goes on rising.
  void add(const std::string& reason) {
    if (counts_.emplace(reason, 0).second) order_.push_back(reason);
    ++counts_[reason];
  }
  // A count of zero marks a cut: text() then prints the words without a number. add() leaves a
  // count of at least one, so the two cannot be confused.
  void cut(const std::string& what) {
    counts_.emplace(what, 0);
    order_.push_back(what);
  }
  std::string text() const {
    std::string out;
    for (const auto& reason : order_) {
      if (!out.empty()) out += ", ";
      const uint64_t count = counts_.at(reason);
      out += count == 0 ? reason : std::to_string(count) + " " + reason;
    }
    return out;
  }

 private:
  std::map<std::string, uint64_t> counts_;
  std::vector<std::string> order_;
};

// Items of the wrong shape, or with a blank key or value, are skipped without a note. Well-formed
// facts that break a limit are counted in `dropped`.
std::vector<FactRecord> facts_of(const nlohmann::json& reply, Dropped& dropped) {
  std::vector<FactRecord> facts;
  auto list = reply.find("facts");
  if (list == reply.end() || !list->is_array()) return facts;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const std::string *key = string_at(item, "key"), *value = string_at(item, "value"), *kind = string_at(item, "kind");
    if (key == nullptr || value == nullptr || kind == nullptr) continue;
    FactRecord fact{std::string(text::trim(*key)), std::string(text::trim(*value)), std::string(text::trim(*kind)),
                    page_of(item)};
    if (fact.key.empty() || fact.value.empty()) continue;
    // The chain gives each refused fact one reason, and a bad fact takes none of the
    // kEnrichMaxFacts places. The loop runs on once the list is full, so that the note can say how
    // many were left out.
    if (!known_kind(fact.kind)) {
      dropped.add("fact(s) of a kind other than date, amount, party, address or other");
    } else if (text::char_count(fact.key) > kEnrichKeyChars || text::char_count(fact.value) > kEnrichValueChars) {
      dropped.add("fact(s) with a key over " + std::to_string(kEnrichKeyChars) + " or a value over " +
                  std::to_string(kEnrichValueChars) + " characters");
    } else if (facts.size() == kEnrichMaxFacts) {
      dropped.add("fact(s) beyond " + std::to_string(kEnrichMaxFacts));
    } else {
      facts.push_back(std::move(fact));
    }
  }
  return facts;
}

std::vector<std::string> tags_of(const nlohmann::json& reply, Dropped& dropped) {
  std::vector<std::string> tags;
  auto list = reply.find("tags");
  if (list == reply.end() || !list->is_array()) return tags;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    // Trimming and lower-casing come first, so the length limit applies to the tag as it will be
    // stored.
    std::string tag = text::to_lower(text::trim(item.get_ref<const std::string&>()));
    if (tag.empty()) continue;
    if (text::char_count(tag) > kEnrichTagChars) {
      dropped.add("tag(s) over " + std::to_string(kEnrichTagChars) + " characters");
    } else if (tags.size() == kEnrichMaxTags) {
      dropped.add("tag(s) beyond " + std::to_string(kEnrichMaxTags));
    } else {
      tags.push_back(std::move(tag));
    }
  }
  return tags;
}

// The text cut to `limit` characters; a cut is noted.
std::string bounded(std::string_view value, size_t limit, const char* name, Dropped& dropped) {
  // Length is counted in characters, not bytes, and a text of exactly `limit` characters passes
  // whole.
  if (text::char_count(value) <= limit) return std::string(value);
  dropped.cut(std::string(name) + " cut to " + std::to_string(limit) + " characters");
  return std::string(text::prefix_chars(value, limit));
}

}  // namespace

// doc_type and summary are required strings; the rest may be missing. On failure `dropped_note` is
// left as it was; on success it is overwritten, with an empty string when nothing was dropped.
Result<EnrichmentRecord> enrichment_record(const nlohmann::json& reply, std::string* dropped_note) {
  const std::string* doc_type = reply.is_object() ? string_at(reply, "doc_type") : nullptr;
  if (doc_type == nullptr) return common::fail(Error("enrichment JSON lacks doc_type"));
  const std::string* summary = string_at(reply, "summary");
  if (summary == nullptr) return common::fail(Error("enrichment JSON lacks summary"));
  Dropped dropped;
  EnrichmentRecord record;
  // " Tax Form-1099 " becomes "tax form-1099" here and "tax_form_1099" after the loop. The loop
  // swaps one byte for another, so the length checked here still holds.
  record.doc_type = bounded(text::to_lower(text::trim(*doc_type)), kEnrichDocTypeChars, "doc_type", dropped);
  for (char& c : record.doc_type) {
    if (c == ' ' || c == '-') c = '_';
  }
  record.summary = bounded(text::trim(*summary), kEnrichSummaryChars, "summary", dropped);
  record.facts = facts_of(reply, dropped);
  record.tags = tags_of(reply, dropped);
  if (const std::string* title = string_at(reply, "title")) {
    // A blank title leaves the field unset instead of storing an empty string.
    if (auto trimmed = text::trim(*title); !trimmed.empty())
      record.title = bounded(trimmed, kEnrichTitleChars, "title", dropped);
  }
  if (dropped_note != nullptr) *dropped_note = dropped.text();
  return record;
}

}  // namespace quarry

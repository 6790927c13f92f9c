/*
 * Converts an IndexStatus to and from JSON and derives the figures shown from it, such as pending
 * work, progress and freshness. toJson builds each part with a small writer and leaves unset
 * optional fields out. fromJson goes the other way through one function per record, which checks
 * that the value is an object and then reads its fields through a Reader. The first problem ends
 * the read and comes back as text that names the path of the field. Dates travel as seconds since
 * 2001, so the two conversion functions must stay exact opposites in their offset.
 */
#include "halyard/library/index_status/index_status.h"

#include <algorithm>
#include <cmath>

namespace halyard {

using nlohmann::json;

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr int64_t kEpoch2001 = 978307200;

// Reading: each field of a record from its key, stopping at the first that is wrong.
class Reader {
 public:
  // The Reader keeps a reference to the object, so the JSON value must outlive it. `where` is the
  // path put in front of keys in error messages.
  explicit Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Checked before a Reader looks up any key, so that a list or a number is reported as the wrong
  // type and not as an object with a missing field.
  static common::Result<void, std::string> object(const json& value, const std::string& where) {
    if (!value.is_object()) return common::fail(where + " is not an object");
    return {};
  }

  // A null counts as missing. fail returns false, so a failed read makes the whole expression
  // false and ends the && chain of the caller.
  template <class T, class Read>
  bool required(const char* key, T& out, Read read) {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return fail(key, "is missing");
    return read(*found, out) || fail(key, "has the wrong type");
  }
  // An absent or null field succeeds and leaves `out` untouched. The value is read into a local
  // first, so a failed read does not leave a half-read value in `out`.
  template <class T, class Read>
  bool optional(const char* key, std::optional<T>& out, Read read) {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return true;
    T value{};
    if (!read(*found, value)) return fail(key, "has the wrong type");
    out = std::move(value);
    return true;
  }

  const std::string& error() const { return error_; }
  std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

 private:
  bool fail(const char* key, const char* what) {
    // The first message is kept, so the error names the field where reading went wrong first.
    if (error_.empty()) error_ = path(key) + " " + what;
    return false;
  }

  const json& object_;
  std::string where_;
  std::string error_;
};

// Takes whole numbers only; 3.0 is a floating-point value in JSON and is refused. The library
// holds large positive numbers as unsigned, and one above INT64_MAX would turn negative in the
// conversion below.
bool readInt(const json& value, int64_t& out) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = value.get<int64_t>();
    return true;
  }
  return false;
}
bool readBool(const json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}
bool readText(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}
bool readDate(const json& value, IndexDate& out) {
  // Whole numbers are accepted as well as fractions, since a date on an exact second may be
  // written either way.
  if (!value.is_number()) return false;
  const double seconds = value.get<double>();
  // The finite test is needed on its own because a comparison with NaN is false and would let it
  // pass.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) return false;  // beyond any calendar of use
  out = dateFromSecondsSince2001(seconds);
  return true;
}

// An unset value writes no key at all, which Reader::optional reads back as unset.
void putOptional(json& object, const char* key, const std::optional<int64_t>& value) {
  if (value) object[key] = *value;
}
void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}
void putOptional(json& object, const char* key, const std::optional<IndexDate>& value) {
  if (value) object[key] = secondsSince2001(*value);
}

json documentsJson(const IndexStatus::Documents& d) {
  json out = {{"indexed", d.indexed}, {"chunks", d.chunks}, {"embedded", d.embedded}};
  putOptional(out, "lastScan", d.lastScan);
  putOptional(out, "backlogFiles", d.backlogFiles);
  return out;
}

// The attachments object is written even when its counts are unset, because readMessages requires
// it.
json messagesJson(const IndexStatus::Messages& m) {
  json attachments = {{"enabled", m.attachments.enabled}, {"read", m.attachments.read}};
  putOptional(attachments, "remaining", m.attachments.remaining);
  putOptional(attachments, "total", m.attachments.total);
  json out = {{"chats", m.chats},
              {"chatsAtLimit", m.chatsAtLimit},
              {"totalMessages", m.totalMessages},
              {"attachments", std::move(attachments)}};
  putOptional(out, "mostRecent", m.mostRecent);
  putOptional(out, "mostRecentChat", m.mostRecentChat);
  return out;
}

json itemJson(const IndexStatus::Item& item) {
  json out = {{"path", item.path}, {"name", item.name}, {"chunks", item.chunks}};
  putOptional(out, "kind", item.kind);
  putOptional(out, "modified", item.modified);
  putOptional(out, "fileURL", item.fileURL);
  return out;
}

json chatJson(const IndexStatus::Chat& chat) {
  json out = {{"name", chat.name}, {"kind", chat.kind}, {"messages", chat.messages}};
  putOptional(out, "last", chat.last);
  return out;
}

using Parsed = common::Result<void, std::string>;

Parsed readDocuments(const json& value, const std::string& where, IndexStatus::Documents& d) {
  TRY_VOID(Reader::object(value, where));
  Reader r(value, where);
  // The && chain stops at the first bad field, so earlier fields of d may already be filled when
  // this fails. fromJson returns the error in that case and not the partly filled status.
  const bool ok = r.required("indexed", d.indexed, readInt) && r.required("chunks", d.chunks, readInt) &&
                  r.required("embedded", d.embedded, readInt) && r.optional("lastScan", d.lastScan, readDate) &&
                  r.optional("backlogFiles", d.backlogFiles, readInt);
  if (!ok) return common::fail(r.error());
  return {};
}

Parsed readMessages(const json& value, const std::string& where, IndexStatus::Messages& m) {
  TRY_VOID(Reader::object(value, where));
  Reader r(value, where);
  bool ok = r.required("chats", m.chats, readInt) && r.required("chatsAtLimit", m.chatsAtLimit, readBool) &&
            r.required("totalMessages", m.totalMessages, readInt) &&
            r.optional("mostRecent", m.mostRecent, readDate) &&
            r.optional("mostRecentChat", m.mostRecentChat, readText);
  if (!ok) return common::fail(r.error());
  const auto attachments = value.find("attachments");
  if (attachments == value.end() || attachments->is_null()) return common::fail(r.path("attachments") + " is missing");
  // The nested path is passed on, so a bad count is reported as "messages.attachments.read has the
  // wrong type".
  TRY_VOID(Reader::object(*attachments, r.path("attachments")));
  Reader a(*attachments, r.path("attachments"));
  ok = a.required("enabled", m.attachments.enabled, readBool) && a.required("read", m.attachments.read, readInt) &&
       a.optional("remaining", m.attachments.remaining, readInt) && a.optional("total", m.attachments.total, readInt);
  if (!ok) return common::fail(a.error());
  return {};
}

Parsed readItem(const json& value, const std::string& where, IndexStatus::Item& item) {
  TRY_VOID(Reader::object(value, where));
  Reader r(value, where);
  const bool ok = r.required("path", item.path, readText) && r.required("name", item.name, readText) &&
                  r.optional("kind", item.kind, readText) && r.required("chunks", item.chunks, readInt) &&
                  r.optional("modified", item.modified, readDate) && r.optional("fileURL", item.fileURL, readText);
  if (!ok) return common::fail(r.error());
  return {};
}

Parsed readChat(const json& value, const std::string& where, IndexStatus::Chat& chat) {
  TRY_VOID(Reader::object(value, where));
  Reader r(value, where);
  const bool ok = r.required("name", chat.name, readText) && r.required("kind", chat.kind, readText) &&
                  r.required("messages", chat.messages, readInt) && r.optional("last", chat.last, readDate);
  if (!ok) return common::fail(r.error());
  return {};
}

// Reads each entry with the given record function, and one bad entry fails the whole list. The
// index goes into the path, so a problem in the third chat reads "recentChats[2].messages is
// missing". An empty list is valid, but an absent one is not.
template <class T, class Read>
Parsed readList(const json& status, const char* key, std::vector<T>& out, Read read) {
  const auto found = status.find(key);
  if (found == status.end() || found->is_null()) return common::fail(std::string(key) + " is missing");
  if (!found->is_array()) return common::fail(std::string(key) + " is not a list");
  for (size_t i = 0; i < found->size(); ++i) {
    T value;
    TRY_VOID(read((*found)[i], std::string(key) + "[" + std::to_string(i) + "]", value));
    out.push_back(std::move(value));
  }
  return {};
}

}  // namespace

double secondsSince2001(IndexDate date) {
  const auto since1970 = std::chrono::duration<double>(date.time_since_epoch()).count();
  return since1970 - static_cast<double>(kEpoch2001);
}

IndexDate dateFromSecondsSince2001(double seconds) {
  const auto since1970 = std::chrono::duration<double>(seconds + static_cast<double>(kEpoch2001));
  // The value is rounded to the nearest clock tick, not cut off, because a double seldom holds a
  // fraction of a second exactly and truncation could land one tick early.
  return IndexDate(std::chrono::round<IndexDate::duration>(since1970));
}

// More embedded than chunks gives 0 and not a negative count: 40 chunks with 45 embedded leave
// nothing pending.
int64_t IndexStatus::Documents::pendingEmbeddings() const { return std::max<int64_t>(0, chunks - embedded); }

double IndexStatus::Documents::embeddedFraction() const {
  // With no chunks there is nothing left to embed, so the fraction is complete; this also avoids
  // dividing by zero. Otherwise 3100 of 3400 gives about 0.91.
  if (chunks == 0) return 1.0;
  return std::min(1.0, static_cast<double>(embedded) / static_cast<double>(chunks));
}

// Gives a fraction only while work is left: 5 of 120 remaining is 1 - 5/120, about 0.96. A
// finished backlog returns nothing, as does an unknown one. If more remain than the total says,
// the result is held at 0.
std::optional<double> IndexStatus::Messages::Attachments::progress() const {
  if (!remaining || !total || *remaining <= 0 || *total <= 0) return std::nullopt;
  return std::clamp(1.0 - static_cast<double>(*remaining) / static_cast<double>(*total), 0.0, 1.0);
}

// The plus sign marks a count that stopped at its limit, so 200 chats at the limit read "200+".
std::string IndexStatus::Messages::chatsLabel() const {
  return std::to_string(chats) + (chatsAtLimit ? "+" : "");
}

bool IndexStatus::Messages::isFresh(IndexDate now) const {
  // Exactly 86400 seconds old is no longer fresh. A date later than `now` gives a negative age and
  // counts as fresh.
  return mostRecent && now - *mostRecent < std::chrono::seconds(86400);
}

// Both lists are written even when empty, since fromJson refuses a status without them. The three
// error texts appear only when set.
json IndexStatus::toJson() const {
  json documentsList = json::array();
  for (const auto& item : recentDocuments) documentsList.push_back(itemJson(item));
  json chatsList = json::array();
  for (const auto& chat : recentChats) chatsList.push_back(chatJson(chat));
  json out = {{"documents", documentsJson(documents)},
              {"messages", messagesJson(messages)},
              {"recentDocuments", std::move(documentsList)},
              {"recentChats", std::move(chatsList)}};
  putOptional(out, "documentsError", documentsError);
  putOptional(out, "embeddingError", embeddingError);
  putOptional(out, "messagesError", messagesError);
  return out;
}

// Checks the parts in a fixed order, so with several faults the first in that order is reported.
// Keys it does not know are ignored.
common::Result<IndexStatus, std::string> IndexStatus::fromJson(const json& value) {
  TRY_VOID(Reader::object(value, "the status"));
  IndexStatus status;
  const auto documents = value.find("documents");
  if (documents == value.end() || documents->is_null()) return common::fail(std::string("documents is missing"));
  TRY_VOID(readDocuments(*documents, "documents", status.documents));
  const auto messages = value.find("messages");
  if (messages == value.end() || messages->is_null()) return common::fail(std::string("messages is missing"));
  TRY_VOID(readMessages(*messages, "messages", status.messages));
  TRY_VOID(readList(value, "recentDocuments", status.recentDocuments, readItem));
  TRY_VOID(readList(value, "recentChats", status.recentChats, readChat));
  // With an empty path the key stands alone in messages, as in "documentsError has the wrong
  // type".
  Reader r(value, "");
  if (!r.optional("documentsError", status.documentsError, readText) ||
      !r.optional("embeddingError", status.embeddingError, readText) ||
      !r.optional("messagesError", status.messagesError, readText))
    return common::fail(r.error());
  return status;
}

}  // namespace halyard

#pragma once
// The indexers answer their status and listing tools in text meant for people; these parsers
// read that text into IndexStatus fields. quarry writes sync_status and list_documents,
// courier sync_status and list_chats. They never fail: unrecognised lines are skipped, and a
// field nothing was found for keeps its default.
//
// Dates are "yyyy-MM-dd HH:mm" on the Gregorian calendar. quarry writes its dates in UTC and
// they are read so; courier's chat times are its local times and are read in the local zone.
//
// Lines end at any of U+000A to U+000D, U+0085, U+2028 and U+2029 (so CR LF gives an empty line
// between, which matches nothing); trimming removes tabs and space separators, not line ends.

#include <optional>
#include <string_view>
#include <vector>

#include "halyard/library/index_status/index_status.h"

namespace halyard {

enum class StatusDateZone { utc, local };

// quarry's sync_status: counts, chunks and embeddings, the last scan, the file backlog.
IndexStatus::Documents parseDocumentStatus(std::string_view text);

// Why quarry's watcher last could not embed, from the end of its log: a scan's "semantic search
// is off: <why>. Keyword search works; …" or a pass's "pass failed: <why>", whichever came last;
// nothing when it has said neither.
std::optional<std::string> parseEmbeddingFailure(std::string_view watchLog);
// quarry's list_documents rows ("- [doc 12] path [kind] (type) — 3 chunk(s), modified ..."),
// in order; fileURL is left absent. The type is looked for only before the dash.
std::vector<IndexStatus::Item> parseDocumentList(std::string_view text);
// courier's list_chats rows ("- Name (direct, 12 messages, last 2025-05-01 09:30)"), in order.
std::vector<IndexStatus::Chat> parseChatList(std::string_view text);
// courier's sync_status: attachments extracted and the attachment backlog ("5 of 120 ...");
// `enabled` is left false for the caller to set.
IndexStatus::Messages::Attachments parseAttachmentStatus(std::string_view text);

// A whole "yyyy-MM-dd HH:mm" text (after trimming), in the given zone; nothing otherwise.
std::optional<IndexDate> parseStatusDate(std::string_view text, StatusDateZone zone);
// An optional sign and ASCII digits within the signed 64-bit range, and nothing else.
std::optional<int64_t> parseStatusInteger(std::string_view text);

}  // namespace halyard

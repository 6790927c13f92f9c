#pragma once
// Ready-made questions for an empty chat, phrased from what the indexers know: up to two about
// the newest documents and two about the most recently active chats, interleaved, without
// repeats. Pure functions, safe from any thread.

#include <string>
#include <vector>

#include "halyard/library/index_status/index_status.h"

namespace halyard::Suggestions {

// Offered whole when nothing usable is indexed.
const std::vector<std::string>& fallback();

// At most `limit` questions; the fallback list (whatever the limit) when none can be made.
std::vector<std::string> questions(const IndexStatus& status, size_t limit);

// How a question names a document: its quoted stem, or for camera-style and letter-poor names
// "the newest <kind>" or "the newest document in <folder>".
std::string documentReference(const IndexStatus::Item& item);
std::string documentQuestion(const IndexStatus::Item& item);
// `position`: the chat's place (0 or 1) among the chosen chats.
std::string chatQuestion(const IndexStatus::Chat& chat, size_t position);

}  // namespace halyard::Suggestions

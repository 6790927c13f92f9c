#pragma once
// The sources under an answer and the checks on what an answer says: citations from the hit
// headers of a document search (common/search_hit.h), the citations an answer actually names, the web results it
// names, the picture names that message results mention, and the notes an answer claims to
// have changed although nothing was written. Pure functions of their inputs, except that a
// search hit's file is looked up on disk before it may be opened.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/transcript/citation.h"
#include "halyard/tools/notes/agent_files.h"

namespace halyard {

// A citation per distinct path among the hit headers of `text`, in order. A note's hidden twin
// is named after the visible note and opens it; any other path keeps a fileURL only when it
// passes `openable` inside the document root.
std::vector<Citation> searchHitCitations(std::string_view text, const AgentFiles& files,
                                         const std::optional<std::filesystem::path>& documentRoot);

// The citations whose path, or else name, the answer contains, once per path, ordered by where
// their name first occurs (those kept through their path alone first).
std::vector<Citation> mentionedCitations(std::string_view answer, std::span<const Citation> citations);
// The web citations whose path or name the answer contains, or whose host (without a leading
// "www.") it contains in any case; in their order.
std::vector<Citation> mentionedWebCitations(std::string_view answer, std::span<const Citation> citations);

// The picture file names in "[attachment <name>[: <description>]]" markers of the texts, each
// once, in the order first seen.
std::vector<std::string> imageAttachmentNames(std::span<const std::string> texts);

// The candidate note names that a sentence of the answer claims to have saved or changed while
// no citation of `written` carries that name.
std::vector<std::string> unsavedClaims(std::string_view answer, std::span<const Citation> written,
                                       std::span<const std::string> candidates);

}  // namespace halyard

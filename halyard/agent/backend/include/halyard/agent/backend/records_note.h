#pragma once
// A small model asked about the user's own things often answers without looking (a policy
// number "like 3001", a router address it made up), and such an answer reads like any other.
// When a question about the user's own things ends with no tool that reads their records called
// by the model, and the answer quotes nothing of the passages the app's own search found for it,
// the answer carries a note saying that it draws on none of the user's documents.

#include <string_view>

namespace halyard::records_note {

inline constexpr std::string_view kText =
    "This answer draws on none of your documents: it comes from the model alone, so check anything it says "
    "about your own things.";

// The question speaks of the asker's own things: "my", "our", "mine", "ours", or a kind of paper
// people keep (a letter, a policy, a receipt, a bill, a statement, their documents or files).
bool asksAboutOwnThings(std::string_view question);
// The tool reads the user's records: the document or message indexer's tools.
bool readsRecords(std::string_view tool);

}  // namespace halyard::records_note

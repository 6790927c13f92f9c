#pragma once
// The app's one snapshot of what the two indexers hold: quarry's documents (namespace "icloud")
// and courier's messages ("imessage"), with the newest documents and chats each listed, and why
// a side could not be read. A plain value: the index status source fills it, the index monitor,
// the library, the chat window and the agent's context block read it, and the phone link sends
// it as JSON.
//
// JSON: one object per record with the field names as keys; an absent optional has no key;
// dates are seconds since 2001-01-01 00:00:00 UTC (a JSON number).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace halyard {

using IndexDate = std::chrono::system_clock::time_point;

struct IndexStatus {
  struct Documents {
    int64_t indexed = 0;                  // documents indexed
    int64_t chunks = 0;                   // text chunks stored
    int64_t embedded = 0;                 // chunks with an embedding vector
    std::optional<IndexDate> lastScan;    // when the document folder was last scanned
    std::optional<int64_t> backlogFiles;  // files waiting to be indexed; absent when not reported

    // chunks - embedded, never below 0.
    int64_t pendingEmbeddings() const;
    // embedded / chunks, at most 1; 1 with no chunks.
    double embeddedFraction() const;

    bool operator==(const Documents&) const = default;
  };

  struct Messages {
    struct Attachments {
      bool enabled = false;              // attachment reading is on in the settings
      int64_t read = 0;                  // attachments extracted so far
      std::optional<int64_t> remaining;  // still waiting; 0 when caught up
      std::optional<int64_t> total;      // attachments in scope

      bool isCaughtUp() const { return remaining == 0; }
      // 1 - remaining / total within 0..1, when both are known and above 0.
      std::optional<double> progress() const;

      bool operator==(const Attachments&) const = default;
    };

    int64_t chats = 0;                         // chats listed (the list is asked for 200 at most)
    bool chatsAtLimit = false;                 // the list reached that limit: there may be more
    int64_t totalMessages = 0;                 // messages of the listed chats
    std::optional<IndexDate> mostRecent;       // the latest message among them
    std::optional<std::string> mostRecentChat; // the chat it belongs to
    Attachments attachments;

    // "200+" for 200 chats at the limit, else the count.
    std::string chatsLabel() const;
    // The latest message is less than a day old at `now`.
    bool isFresh(IndexDate now) const;

    bool operator==(const Messages&) const = default;
  };

  // One listed document.
  struct Item {
    std::string path;                    // as the engine reports it (relative to its root, or absolute)
    std::string name;                    // the last component of path
    std::optional<std::string> kind;     // the document type in the listing's parentheses
    int64_t chunks = 0;
    std::optional<IndexDate> modified;
    std::optional<std::string> fileURL;  // the document's absolute file-system path, when known

    bool operator==(const Item&) const = default;
  };

  // One listed chat.
  struct Chat {
    std::string name;                // display name
    std::string kind;                // "direct" for a one-to-one chat; may be empty
    int64_t messages = 0;
    std::optional<IndexDate> last;   // its newest message

    bool operator==(const Chat&) const = default;
  };

  Documents documents;
  Messages messages;
  std::vector<Item> recentDocuments;  // newest first, as the engine lists them
  std::vector<Chat> recentChats;      // the first chats of the engine's list
  std::optional<std::string> documentsError;  // why the documents could not be read
  // Why passages wait for their vectors, as the watcher last said (quarry cannot reach its
  // embedding model, say offline); only while some wait.
  std::optional<std::string> embeddingError;
  std::optional<std::string> messagesError;   // why the messages could not be read

  bool operator==(const IndexStatus&) const = default;

  nlohmann::json toJson() const;
  // Every non-optional key must be there with a value of its type; optional keys may be missing
  // or null; other keys are ignored. The error names the first key that is wrong.
  static common::Result<IndexStatus, std::string> fromJson(const nlohmann::json& json);
};

// A date as seconds since 2001-01-01 00:00:00 UTC, and back.
double secondsSince2001(IndexDate date);
IndexDate dateFromSecondsSince2001(double seconds);

}  // namespace halyard

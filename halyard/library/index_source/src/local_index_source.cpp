/*
 * Builds one IndexStatus by asking two MCP services in turn, documents first, then messages. fetch
 * loads the configuration and settings, makes a client for each usable service, and passes the
 * status to readDocuments and readMessages, which each fill their own half. An error on one side
 * therefore leaves the other side's data in place. The watcher's log is consulted only after both
 * document calls succeed and the counts show chunks without vectors.
 */
#include "halyard/library/index_source/index_source.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include "halyard/tools/mcp_client/mcp_client.h"
#include "halyard/library/index_status/index_parsers.h"
#include "halyard/base/settings/app_files.h"

namespace halyard {
namespace {

using nlohmann::json;

// A client for a configured service; nothing when it is not configured or its address is not
// one (both read as not configured).
std::optional<McpClient> clientFor(std::string ns, const std::optional<AppConfig::Service>& service) {
  if (!service) return std::nullopt;
  auto made = McpClient::make(std::move(ns), service->url, service->token);
  if (!made.ok()) return std::nullopt;
  return *made;
}

// Nothing when the configuration cannot place the path, as with a relative path and no document
// root. Trailing slashes go, so "/srv/a.pdf/" becomes "/srv/a.pdf", but a lone "/" stays.
std::optional<std::string> resolveFileURL(const AppConfig& config, const AppPaths& paths, const std::string& path) {
  const auto resolved = config.fileURL(path, paths);
  if (!resolved) return std::nullopt;
  std::string text = resolved->string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The counts come first: if that call fails, the listing is not asked for. If only the listing
// fails, the counts already stored stay beside the error.
void readDocuments(IndexStatus& status, const McpClient& client, const AppConfig& config, const AppPaths& paths,
                   const common::CancelFlag* cancel) {
  const auto counts = client.callToolText("icloud_sync_status", json::object(), cancel);
  if (!counts.ok()) {
    status.documentsError = counts.error().description();
    return;
  }
  status.documents = parseDocumentStatus(*counts);
  const auto listing =
      client.callToolText("icloud_list_documents", json{{"limit", LocalIndexSource::kDocumentsListed}}, cancel);
  if (!listing.ok()) {
    status.documentsError = listing.error().description();
    return;
  }
  status.recentDocuments = parseDocumentList(*listing);
  for (IndexStatus::Item& item : status.recentDocuments) item.fileURL = resolveFileURL(config, paths, item.path);
}

void readChats(IndexStatus& status, const std::vector<IndexStatus::Chat>& chats) {
  IndexStatus::Messages& messages = status.messages;
  const size_t kept = std::min(chats.size(), LocalIndexSource::kRecentChatsKept);
  status.recentChats.assign(chats.begin(), chats.begin() + static_cast<std::ptrdiff_t>(kept));
  messages.chats = static_cast<int64_t>(chats.size());
  messages.chatsAtLimit = messages.chats >= LocalIndexSource::kChatsAskedFor;
  // Starting from the first chat means that a list without any times still names a chat, with
  // mostRecent left absent.
  const IndexStatus::Chat* newest = chats.empty() ? nullptr : &chats.front();
  for (const IndexStatus::Chat& chat : chats) {
    messages.totalMessages += chat.messages;
    // A chat without a time counts as the distant past; of equal times the first listed wins.
    if (chat.last && (!newest->last || *chat.last > *newest->last)) newest = &chat;
  }
  if (newest) {
    messages.mostRecent = newest->last;
    messages.mostRecentChat = newest->name;
  }
}

// The two calls are independent: a failed chat listing sets messagesError, yet the attachment
// progress is still asked for.
void readMessages(IndexStatus& status, const McpClient& client, bool attachmentsEnabled, const common::CancelFlag* cancel) {
  const auto listing = client.callToolText("imessage_list_chats", json{{"limit", LocalIndexSource::kChatsAskedFor}}, cancel);
  if (listing.ok()) readChats(status, parseChatList(*listing));
  else status.messagesError = listing.error().description();

  IndexStatus::Messages::Attachments& attachments = status.messages.attachments;
  attachments.enabled = attachmentsEnabled;
  if (!attachmentsEnabled) return;
  // A status call that fails only leaves the attachment counts unknown.
  const auto progress = client.callToolText("imessage_sync_status", json::object(), cancel);
  if (!progress.ok()) return;
  const auto parsed = parseAttachmentStatus(*progress);
  // Copied field by field because the parser leaves its own `enabled` false; assigning the whole
  // struct would undo the value set above.
  attachments.read = parsed.read;
  attachments.remaining = parsed.remaining;
  attachments.total = parsed.total;
}

// The last 64 KiB of a log file; empty when it cannot be read.
std::string logTail(const std::filesystem::path& file) {
  constexpr std::streamoff kTail = 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Covers an empty file as well as the -1 that tellg gives on failure.
  if (size <= 0) return {};
  // A 100 KiB file is read from 36 KiB on, so the first line of the tail may be cut; a shorter
  // file is read whole.
  in.seekg(std::max<std::streamoff>(0, size - kTail));
  std::string tail(static_cast<size_t>(std::min(size, kTail)), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Keeps only the bytes that really arrived, in case the read came up short.
  tail.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return tail;
}

}  // namespace

IndexStatus LocalIndexSource::fetch(const common::CancelFlag* cancel) {
  const AppConfig config = AppConfig::load(services_.paths, services_.secrets, services_.hardware);
  const AppSettings settings = AppSettings::load(services_.paths);
  // The configuration alone decides whether a service is asked. The enabled settings only choose
  // the wording when there is no client.
  const auto documents = clientFor("icloud", config.icloud);
  const auto messages = clientFor("imessage", config.imessage);

  IndexStatus status;
  if (documents) {
    readDocuments(status, *documents, config, services_.paths, cancel);
    if (!status.documentsError && status.documents.pendingEmbeddings() > 0) {
      status.embeddingError = parseEmbeddingFailure(logTail(services_.paths.logsDir() / "watch.log"));
    }
  } else status.documentsError = std::string(settings.icloudEnabled ? kDocumentsNotConfigured : kDocumentsOff);

  if (messages) readMessages(status, *messages, settings.attachmentsEnabled, cancel);
  else status.messagesError = std::string(settings.imessageEnabled ? kMessagesNotConfigured : kMessagesOff);
  return status;
}

}  // namespace halyard

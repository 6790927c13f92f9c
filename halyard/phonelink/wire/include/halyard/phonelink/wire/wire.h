#pragma once
// The phone link's line protocol: one compact JSON object per line between this machine (the
// server) and the paired phone. The connection opens with a plaintext "challenge" event and the
// phone's plaintext authentication line; every later line in both directions is a sealed
// envelope (secure_channel.h). Requests come from the phone, events go to it.
//
// Decoding ignores unknown keys; a missing or mistyped required field fails the whole record,
// and null or a missing key leaves an optional field absent. Encoding leaves absent fields out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/transcript/agent_event.h"
#include "halyard/library/index_status/index_status.h"
#include "halyard/base/settings/agent_setting.h"

namespace halyard::wire {

inline constexpr uint16_t kPort = 8765;
inline constexpr std::string_view kServiceType = "_homestead._tcp";

// A picture attached to a message of the phone's history.
struct Attachment {
  std::string name{};
  std::optional<std::string> data{};  // the bytes as standard Base64 text
  bool operator==(const Attachment&) const = default;
};

// One message of the phone's history.
struct RequestTurn {
  std::string role{};  // "user", or anything else for an assistant message
  std::string text{};
  std::optional<std::vector<Attachment>> attachments{};
  bool operator==(const RequestTurn&) const = default;
};

// What the phone asks for; always sealed.
struct Request {
  std::optional<std::string> kind{};  // "chat" (also when absent), "status" or "resume"
  std::optional<std::vector<RequestTurn>> history{};
  std::optional<std::string> turn{};  // the turn a chat names or a resume continues
  std::optional<int64_t> from{};      // resume: the first event to replay
  std::optional<std::string> place{};

  // Compared exactly: "Chat" is an unknown kind.
  bool isChat() const { return !kind || *kind == "chat"; }

  std::string toJson() const;
  static std::optional<Request> fromJson(std::string_view json);
  bool operator==(const Request&) const = default;
};

// The phone's one plaintext line.
struct Auth {
  std::string kind{};   // must be "auth"
  std::string name{};   // the phone's device name
  std::string nonce{};  // the phone's nonce, used as given
  std::string tag{};    // 64 hexadecimal digits

  std::string toJson() const;
  static std::optional<Auth> fromJson(std::string_view json);
};

struct WireCitation {
  std::string name{};
  std::string path{};
  std::optional<std::string> detail{};
  std::optional<std::string> thumb{};  // the thumbnail as standard Base64 text
  bool operator==(const WireCitation&) const = default;
};

// What this machine sends. Which fields a kind carries is fixed by the factories and by
// fromAgent(); the others stay absent.
struct Event {
  std::string kind{};
  std::optional<std::string> text{};
  std::optional<std::string> id{};  // a tool call's id, upper-case with dashes
  std::optional<std::string> tool{};
  std::optional<std::string> arguments{};
  std::optional<std::string> summary{};
  std::optional<std::vector<WireCitation>> citations{};
  std::optional<IndexStatus> status{};
  std::optional<SettingChange> setting{};

  static Event challenge(std::string nonce) { return {.kind = "challenge", .text = std::move(nonce)}; }
  static Event ready() { return {.kind = "ready"}; }
  static Event failed(std::string text) { return {.kind = "failed", .text = std::move(text)}; }
  static Event done() { return {.kind = "done"}; }
  static Event unknown() { return {.kind = "unknown"}; }
  static Event statusReport(IndexStatus status) { return {.kind = "status", .status = std::move(status)}; }
  // The wire form of an agent event; a citation's file URL stays on this machine.
  static Event fromAgent(const AgentEvent& event);

  std::string toJson() const;
  // toJson() and one line feed: the form of the few plaintext events.
  std::string plainLine() const { return toJson() + '\n'; }
  static std::optional<Event> fromJson(std::string_view json);
  bool operator==(const Event&) const = default;
};

}  // namespace halyard::wire

/*
 * Pins the JSON that the phone and the agent side exchange: events going out, requests and auth
 * lines coming in. Events and readable requests are also written and read back, and must compare
 * equal, so a field lost in either direction shows up. Reading checks only the shape of a line;
 * whether an auth tag is right is a separate step through security::verifyTag(), tested here with
 * damaged tags.
 */
#include "halyard/phonelink/wire/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "halyard/phonelink/wire/security.h"

namespace halyard::wire {
namespace {

using Json = nlohmann::json;

TEST(WireEvent, MapsEveryAgentEvent) {
  // Parsed from lower case but written in upper case, as the expected JSON below shows.
  const Uuid id = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");
  // The two thumbnail bytes ff d8 become the Base64 text "/9g=" under the key "thumb". The fileURL
  // is a local path and does not appear in the expected JSON.
  const Citation withThumb{.name = "Tax.pdf", .path = "Docs/Tax.pdf", .fileURL = "/home/u/Docs/Tax.pdf",
                           .detail = "p. 2", .thumbnail = std::string("\xff\xd8", 2)};
  // Absent optionals leave their keys out of the JSON altogether; they are not written as null.
  const Citation plain{.name = "Web", .path = "https://example.org", .fileURL = std::nullopt, .detail = std::nullopt,
                       .thumbnail = std::nullopt};
  const struct {
    AgentEvent event;
    const char* json;
  } cases[] = {
      {events::Token{"Hi"}, R"({"kind":"token","text":"Hi"})"},
      {events::Thinking{"hmm"}, R"({"kind":"thinking","text":"hmm"})"},
      {events::ToolStarted{id, "web_search", "{\"q\":1}"},
       R"({"arguments":"{\"q\":1}","id":"0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D","kind":"toolStarted","tool":"web_search"})"},
      {events::ToolFinished{id, "3 results"},
       R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D","kind":"toolFinished","summary":"3 results"})"},
      {events::ToolFailed{id, "offline"}, R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D","kind":"toolFailed","text":"offline"})"},
      {events::Citations{{withThumb, plain}},
       R"({"citations":[{"detail":"p. 2","name":"Tax.pdf","path":"Docs/Tax.pdf","thumb":"/9g="},{"name":"Web","path":"https://example.org"}],"kind":"citations"})"},
      {events::ApplySetting{{"webSearch", "off"}}, R"({"kind":"applySetting","setting":{"setting":"webSearch","value":"off"}})"},
      {events::Failed{"no model"}, R"({"kind":"failed","text":"no model"})"},
      {events::Done{}, R"({"kind":"done"})"},
  };
  for (const auto& c : cases) {
    const Event event = Event::fromAgent(c.event);
    // Both sides are parsed before comparing, so key order and spacing do not matter here.
    EXPECT_EQ(Json::parse(event.toJson()), Json::parse(c.json)) << c.json;
    // The round trip compares wire events and not agent events, because a citation's fileURL is
    // not in the JSON and could not come back.
    EXPECT_EQ(Event::fromJson(event.toJson()), event) << c.json;
  }
  // Here the exact bytes count, including the closing line feed that ends the line for the reader.
  EXPECT_EQ(Event::challenge("abc").plainLine(), "{\"kind\":\"challenge\",\"text\":\"abc\"}\n");
}

TEST(WireRequest, ReadsWhatThePhoneSends) {
  // A missing or null kind means chat, and the match is case-sensitive, so "Chat" reads but is not
  // a chat. Unknown keys are ignored, while a known key of the wrong type, such as a fractional
  // from, refuses the whole line.
  const struct {
    const char* json;
    bool reads;
    bool isChat;
  } cases[] = {
      {R"({})", true, true},
      {R"({"kind":"chat"})", true, true},
      {R"({"kind":"Chat"})", true, false},
      {R"({"kind":"status"})", true, false},
      {R"({"kind":null,"turn":null,"from":null})", true, true},
      {R"({"kind":"resume","turn":"T1","from":-3,"extra":[1,2]})", true, false},
      {R"({"history":[{"role":"user","text":"hi","attachments":[{"name":"a.jpg","data":"AAAA"},{"name":"b.jpg"}]}]})", true, true},
      {R"({"history":[{"role":"user"}]})", false, false},
      {R"({"history":[{"role":"user","text":"hi","attachments":[{"data":"AAAA"}]}]})", false, false},
      {R"({"kind":5})", false, false},
      {R"({"from":1.5})", false, false},
      {R"({"from":"1"})", false, false},
      {R"([1])", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto request = Request::fromJson(c.json);
    EXPECT_EQ(request.has_value(), c.reads) << c.json;
    // A refused line has no request to ask, so isChat in those rows is only a filler.
    if (request) {
      EXPECT_EQ(request->isChat(), c.isChat) << c.json;
      EXPECT_EQ(Request::fromJson(request->toJson()), request) << c.json;
    }
  }
  const auto resume = Request::fromJson(R"({"kind":"resume","turn":"T1","from":-3})");
  // A negative position is read as it stands; reading does not clamp it.
  EXPECT_EQ(resume->from, -3);
  const auto chat = Request::fromJson(R"({"history":[{"role":"user","text":"hi","attachments":[{"name":"b.jpg"}]}]})");
  // An attachment may come without data, but not without a name, as the table above shows.
  EXPECT_FALSE((*chat->history)[0].attachments->at(0).data.has_value());
}

TEST(WireAuth, ReadsOnlyCompleteLinesAndChecksTheTag) {
  // The tag "00" is far too short to be valid, yet the line reads: only the presence and type of
  // the fields are checked here.
  EXPECT_TRUE(Auth::fromJson(R"({"kind":"auth","name":"P","nonce":"n","tag":"00"})"));
  EXPECT_TRUE(Auth::fromJson(R"({"kind":"hello","name":"P","nonce":"n","tag":"00"})")) << "the kind is checked later";
  EXPECT_FALSE(Auth::fromJson(R"({"kind":"auth","name":"P","nonce":"n"})"));
  EXPECT_FALSE(Auth::fromJson(R"({"kind":"auth","name":"P","nonce":1,"tag":"00"})"));

  crypto::Key32 channel{};
  channel[0] = 9;
  const std::string tag = common::hex_lower(security::tag(channel, "srv", "ph", "Phone"));
  std::string upper = tag;
  // toupper() is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string nonHex = tag;
  nonHex[10] = 'g';
  // A full tag is 64 hex digits for 32 bytes. 63 digits end in half a byte, 62 are valid hex but
  // one byte short, and the added "00" is one byte too many. The case of the digits does not
  // matter.
  const struct {
    std::string tag;
    bool valid;
  } cases[] = {{tag, true}, {upper, true}, {tag.substr(0, 63), false}, {tag.substr(0, 62), false}, {nonHex, false},
               {tag + "00", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(security::verifyTag(c.tag, channel, "srv", "ph", "Phone"), c.valid) << c.tag;
  EXPECT_FALSE(security::verifyTag(tag, channel, "srv", "ph", "Other")) << "the name is bound";

  const std::string a = security::makeNonce();
  // A nonce is 32 lower-case hex digits, and two calls in a row must not give the same one.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, security::makeNonce());
}

}  // namespace
}  // namespace halyard::wire

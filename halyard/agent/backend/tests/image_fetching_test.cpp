/*
 * Runs whole turns with a scripted model and a fake messages server, and checks which attachments
 * are fetched, which go to the model as pictures and which end up as citations. A scripted search
 * returns text with attachment markers; the server records the name in each fetch and answers with
 * a picture, an error or text alone, as the test has set it up. The markers and the two name sets
 * must be set before ask(), because the server's handlers read them while the turn runs.
 */
#include "backend_fixture.h"

#include <set>

#include "common/base64.h"

namespace halyard {
namespace {

using nlohmann::json;

class ImageFetchingTest : public BackendFixture {
 protected:
  ImageFetchingTest() : courier_("courier-token") {
    // The handler reads markers_ when it is called, so a test can replace the text after
    // construction.
    courier_.addTool({"search_messages", "Search"}, [this](const json&) { return textReply(markers_); });
    courier_.addTool({"get_attachment", "Fetch"}, [this](const json& arguments) {
      // Without a filename the name is empty, which is in neither set by default, so the call
      // still gets a picture.
      const std::string name = arguments.value("filename", "");
      {
        std::lock_guard lock(mutex_);
        // Recorded before the outcome is chosen, so fetched_ also lists fetches that fail or bring
        // no picture.
        fetched_.push_back(name);
      }
      if (failing_.contains(name)) return testkit::FakeMcpServer::ToolReply::parts(json::array(), true);
      if (blank_.contains(name)) return textReply("No picture for " + name);
      // The text has two sentences so that a test can see what is kept of it: the citation for
      // a.jpg holds only "sent a.jpg on 2025-05-01".
      return testkit::FakeMcpServer::ToolReply::parts(json::array(
          {{{"type", "text"}, {"text", "Anna sent " + name + " on 2025-05-01. It is large."}},
           {{"type", "image"}, {"data", common::base64_encode("pixels-" + name)}, {"mimeType", "image/jpeg"}}}));
    });
  }

  AppConfig withCourier() const {
    AppConfig c = config(false);
    // The token has to be the one courier_ was constructed with.
    c.imessage = AppConfig::Service{courier_.url(), "courier-token"};
    return c;
  }
  static size_t imageMessages(const json& body) {
    size_t count = 0;
    // The body is const, so nlohmann's operator[] does not add missing keys: "messages" must be
    // there.
    for (const json& message : body["messages"])
      if (message["role"] == "user" && message["content"].is_array() && message["content"][0]["type"] == "image_url") ++count;
    return count;
  }

  testkit::FakeMcpServer courier_;
  // Three pictures and a PDF, with and without a description. The expected fetches follow this
  // order and pass over notes.pdf.
  std::string markers_ = "Anna: [attachment a.jpg: a dog]\nBen: [attachment b.png] [attachment notes.pdf]\n[attachment c.heic]";
  std::set<std::string> failing_;
  std::set<std::string> blank_;
  std::vector<std::string> fetched_;
};

TEST_F(ImageFetchingTest, PhotosMarkedInResultsAreShownWithinTheAllowance) {
  struct Case {
    std::set<std::string> failing, blank;
    std::vector<std::string> fetched;
    size_t shown;
  };
  // The allowance is two pictures shown. With nothing failing, a.jpg and b.png fill it and c.heic
  // is not requested; when both of those fail, c.heic is tried and is the only one shown.
  const std::vector<Case> cases{
      {{}, {}, {"a.jpg", "b.png"}, 2},
      {{"a.jpg"}, {}, {"a.jpg", "b.png", "c.heic"}, 2},     // a failed fetch is not counted
      {{}, {"b.png"}, {"a.jpg", "b.png", "c.heic"}, 2},     // nor one without a picture
      {{"a.jpg", "b.png"}, {}, {"a.jpg", "b.png", "c.heic"}, 1},
  };
  for (const Case& c : cases) {
    failing_ = c.failing;
    blank_ = c.blank;
    fetched_.clear();
    model_.script({toolRound({{"s", "imessage_search_messages", R"({"query":"dog"})"}}), reply({"A dog on a beach."})});
    const size_t before = requestCount();
    auto backend = makeBackend(withCourier());
    const auto events = ask(*backend, "What's in the photo Anna sent?");
    EXPECT_EQ(fetched_, c.fetched);
    // Requests are numbered from zero across the loop, so before + 1 is this turn's second
    // request, the one sent after the search.
    EXPECT_EQ(imageMessages(request(before + 1)), c.shown);
    EXPECT_EQ(citationsOf(events).size(), c.shown);
  }

  // A question that is not about a picture fetches nothing by itself.
  fetched_.clear();
  // The search result carries the same markers as above; only the question differs.
  model_.script({toolRound({{"s", "imessage_search_messages", R"({"query":"dog"})"}}), reply({"Anna wrote about a dog."})});
  auto backend = makeBackend(withCourier());
  ask(*backend, "When did Anna write about her dog?");
  EXPECT_TRUE(fetched_.empty());
}

TEST_F(ImageFetchingTest, APhotoTheModelFetchedIsNotFetchedAgain) {
  model_.script({toolRound({{"g", "imessage_get_attachment", R"({"filename":"a.jpg"})"},
                            {"s", "imessage_search_messages", R"({"query":"dog"})"}}),
                 reply({"The dog (a.jpg) and the cat (b.png)."})});
  auto backend = makeBackend(withCourier());
  const auto events = ask(*backend, "Show me the photo");
  EXPECT_EQ(fetched_, (std::vector<std::string>{"a.jpg", "b.png", "c.heic"}));
  const json second = request(1);
  EXPECT_EQ(imageMessages(second), 3u);
  // Persona, context, question, the model's calls and the first tool result take places 0 to 4, so
  // the picture stands directly after the result it came with.
  const json& shown = second["messages"][5]["content"];
  EXPECT_EQ(shown.back()["text"], "This is a.jpg as shared in Messages. Answer from what you actually see in it.");
  const auto sources = citationsOf(events);
  ASSERT_EQ(sources.size(), 3u);  // the model's own fetch, then the allowance of two without a.jpg again
  EXPECT_EQ(sources[0], (Citation{"a.jpg", "imessage-attachment:a.jpg", std::nullopt, "sent a.jpg on 2025-05-01",
                                  "jpeg:pixels-a.jpg"}));
  EXPECT_EQ(sources[1].name, "b.png");
  EXPECT_EQ(sources[2].name, "c.heic");
}

TEST_F(ImageFetchingTest, PhotosTheAnswerNamesAreFetchedForTheChipsWithinBudget) {
  markers_ = "[attachment a.jpg] [attachment b.png] [attachment c.heic] [attachment d.gif] [attachment e.webp]";
  failing_ = {"b.png"};
  model_.script({toolRound({{"s", "imessage_search_messages", R"({"query":"trip"})"}}),
                 reply({"Beach (a.jpg), boat (b.png), dinner (c.heic), hike (d.gif) and bus (e.webp)."})});
  auto backend = makeBackend(withCourier());
  const auto events = ask(*backend, "How was the trip?");
  // The question asks for no picture, so these fetches come from the names in the answer. They
  // stop after d.gif: four requests, of which b.png failed, leave three citations, and e.webp is
  // not requested.
  EXPECT_EQ(fetched_, (std::vector<std::string>{"a.jpg", "b.png", "c.heic", "d.gif"}));
  EXPECT_EQ(requestCount(), 2u);  // no picture goes to the model after the answer
  std::vector<std::string> names;
  for (const Citation& c : citationsOf(events)) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "c.heic", "d.gif"}));
  const auto l = lines(events);
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("failed-tool:"); }), 1);
}

TEST_F(ImageFetchingTest, PicturesFromAnyToolResultAreShownToTheModel) {
  // The arguments cannot be parsed, yet the tool is still called. With no file name to use, the
  // caption says "the image" and the citation path ends in "attachment".
  model_.script({toolRound({{"g", "imessage_get_attachment", "not json"}}), reply({"A picture."})});
  auto backend = makeBackend(withCourier());
  const auto events = ask(*backend, "Hm");
  const json second = request(1);
  ASSERT_EQ(imageMessages(second), 1u);
  EXPECT_EQ(second["messages"].back()["content"].back()["text"],
            "This is the image as shared in Messages. Answer from what you actually see in it.");
  ASSERT_EQ(citationsOf(events).size(), 1u);
  EXPECT_EQ(citationsOf(events)[0].path, "imessage-attachment:attachment");
}

}  // namespace
}  // namespace halyard

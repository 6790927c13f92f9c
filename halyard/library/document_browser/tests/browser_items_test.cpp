/*
 * Checks the hover card and the context menu on hand-built entries, without a model, a disk or a
 * display. Small builders make a file entry and its index row, and the results are compared as
 * whole lists, so a missing, extra or misplaced row fails too.
 */
#include "halyard/library/document_browser/browser_items.h"

#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace halyard {
namespace {

using Entry = DocumentBrowserModel::Entry;
using Facts = std::vector<CardFact>;

Entry file(std::optional<IndexStatus::Item> indexed, std::optional<int64_t> size = std::nullopt) {
  Entry e;
  e.url = "/docs/a.pdf";
  e.name = "a.pdf";
  e.relPath = "a.pdf";
  e.indexed = std::move(indexed);
  e.size = size;
  return e;
}

IndexStatus::Item item(std::optional<std::string> kind, int64_t chunks) {
  IndexStatus::Item i;
  i.path = i.name = "a.pdf";
  i.kind = std::move(kind);
  i.chunks = chunks;
  return i;
}

TEST(BrowserItemsTest, HoverCardFacts) {
  Entry folder;
  folder.isFolder = true;
  // The cases cover both sides of each choice: file and folder without a row, the singular and
  // plural count including 0, and a kind that is named, empty or absent.
  const std::pair<Entry, Facts> cases[] = {
      {file(std::nullopt), {{"Indexed", "not yet"}}},
      {folder, {}},
      {file(item("bank_statement", 1)), {{"Kind", "bank statement"}, {"Indexed", "1 passage"}}},
      {file(item("", 12), 1'234'567), {{"Indexed", "12 passages"}, {"Size", "1.2 MB"}}},
      {file(item(std::nullopt, 0)), {{"Indexed", "0 passages"}}},
  };
  for (const auto& [entry, facts] : cases) EXPECT_EQ(hoverCardFacts(entry), facts) << entry.name;

  Entry dated = file(std::nullopt);
  // This is in mid-January 2027, far enough from New Year that no time zone moves it into another
  // year.
  dated.modified = std::chrono::system_clock::from_time_t(1'800'000'000);
  const Facts facts = hoverCardFacts(dated, "en_US");
  // The two rows are "Indexed: not yet" and the date; stopping here keeps facts[1] below in range.
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[1].label, "Modified");
  EXPECT_NE(facts[1].value.find("2027"), std::string::npos);
}

TEST(BrowserItemsTest, ContextMenus) {
  Entry folder;
  folder.isFolder = true;
  // Folds the enabled flag into the title, so one list of strings checks order, dividers and state
  // together.
  auto titles = [](const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title + (i.enabled ? "" : " (off)"));
    return out;
  };
  using Strings = std::vector<std::string>;
  EXPECT_EQ(titles(browserContextItems(folder)), (Strings{"Open", "Show in File Manager", "Copy Path"}));
  EXPECT_EQ(titles(browserContextItems(file(std::nullopt))),
            (Strings{"Ask About This (off)", "", "Open", "Show in File Manager", "Copy Path"}));
  EXPECT_EQ(titles(browserContextItems(file(item("x", 1))))[0], "Ask About This");
}

}  // namespace
}  // namespace halyard

#include "halyard/tools/web/page_scan.h"

#include <algorithm>
#include <cstring>

namespace halyard::WebSearch {
namespace {

constexpr size_t npos = std::string_view::npos;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Where `literal` (lower-case ASCII) ends when read caseless at text[at], or npos.
size_t literalEnd(std::string_view text, size_t at, std::string_view literal) {
  for (size_t i = 0; i < literal.size(); ++i) {
    const char want = literal[i];
    if (at < text.size() && lowerAscii(text[at]) == want) {
      ++at;
    } else if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80) {
      return npos;  // the letters below are written with a lead byte above ASCII
    } else if (want == 's' && i + 1 < literal.size() && literal[i + 1] == 's' &&
               (text.substr(at, 2) == "\u00DF" || text.substr(at, 3) == "\u1E9E")) {
      at += text[at] == '\xC3' ? 2 : 3;  // the sharp s stands for both
      ++i;
    } else if (want == 'k' && text.substr(at, 3) == "\u212A") {
      at += 3;
    } else if (want == 's' && text.substr(at, 2) == "\u017F") {
      at += 2;
    } else {
      return npos;
    }
  }
  return at;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

size_t byteFrom(std::string_view text, size_t at, char c) {
  if (at >= text.size()) return npos;
  const void* found = std::memchr(text.data() + at, c, text.size() - at);
  return found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : npos;
}

// An attribute with a fixed value, name=['"]value['"]; the name is given with its "=".
struct Attribute {
  std::string_view name;
  std::string_view value;

  // Where it ends when read at text[at], or npos.
  size_t endAt(std::string_view text, size_t at) const {
    at = literalEnd(text, at, name);
    if (at >= text.size() || !isQuote(text[at])) return npos;
    at = literalEnd(text, at + 1, value);
    if (at >= text.size() || !isQuote(text[at])) return npos;
    return at + 1;
  }
  // How far the "=" may stand from the start: one byte a letter, up to three for a "k" and two
  // for an "s" written as a Kelvin sign or a long s.
  size_t nearest() const { return name.size() - 1; }
  size_t farthest() const {
    return nearest() + static_cast<size_t>(std::count(name.begin(), name.end(), 's')) +
           2 * static_cast<size_t>(std::count(name.begin(), name.end(), 'k'));
  }
};

// The first place at or after `at` where a literal reads whole (as `endOf` judges it), found
// through a byte it always holds: `anchor`, standing `nearest` to `farthest` bytes after the
// literal's start. No two of the literals looked for can start closer together than that
// spread (their first letter does not come back that soon), so the first place found is the
// first in the text.
template <class EndOf>
size_t literalFrom(std::string_view text, size_t at, char anchor, size_t nearest, size_t farthest,
                   EndOf endOf) {
  for (size_t hit = byteFrom(text, at + nearest, anchor); hit != npos;
       hit = byteFrom(text, hit + 1, anchor)) {
    for (size_t back = std::min(farthest, hit - at); back + 1 > nearest; --back) {
      if (endOf(hit - back) != npos) return hit - back;
    }
  }
  return npos;
}

// Answers "first place at or after x" for a search whose queries mostly move forward: an answer
// stays right for every query between the one that found it and itself, so a forward-moving
// caller reads each stretch of text once.
template <class Search>
class ForwardSearch {
 public:
  explicit ForwardSearch(Search search) : search_(search) {}

  size_t from(size_t at) {
    if (at < asked_ || at > found_) {
      asked_ = at;
      found_ = search_(at);
    }
    return found_;
  }

 private:
  Search search_;
  size_t asked_ = npos;
  size_t found_ = 0;
};

// Where "<" and a tag name (lower-case ASCII) read caseless start, at or after `at`.
size_t tagStartFrom(std::string_view text, size_t at, std::string_view name) {
  for (at = byteFrom(text, at, '<'); at != npos; at = byteFrom(text, at + 1, '<')) {
    if (literalEnd(text, at + 1, name) != npos) return at;
  }
  return npos;
}

auto tagEnds(std::string_view text) {
  return ForwardSearch([text](size_t at) { return byteFrom(text, at, '>'); });
}

auto attributes(std::string_view text, Attribute attribute) {
  return ForwardSearch([text, attribute](size_t at) {
    return literalFrom(text, at, '=', attribute.nearest(), attribute.farthest(),
                       [&](size_t i) { return attribute.endAt(text, i); });
  });
}

auto closingTags(std::string_view text, std::string_view tag) {
  return ForwardSearch([text, tag](size_t at) {
    return literalFrom(text, at, '<', 0, 0, [&](size_t i) { return literalEnd(text, i, tag); });
  });
}

// The contents of every <tag[^>]*attribute[^>]*>(.*?)</tag>.
std::vector<std::string_view> elementContents(std::string_view html, std::string_view tag, Attribute attribute,
                                              std::string_view closingTag) {
  std::vector<std::string_view> contents;
  auto tagEnd = tagEnds(html);
  auto attributeAt = attributes(html, attribute);
  auto closing = closingTags(html, closingTag);
  for (size_t at = 0;;) {
    const size_t start = tagStartFrom(html, at, tag);
    if (start == npos) break;
    const size_t nameEnd = literalEnd(html, start + 1, tag);
    const size_t end = tagEnd.from(nameEnd);
    if (end == npos) break;  // no ">" is left for any tag to end with
    if (attributeAt.from(nameEnd) < end) {
      const size_t close = closing.from(end + 1);
      if (close == npos) break;  // no later element can close either
      contents.push_back(html.substr(end + 1, close - end - 1));
      at = literalEnd(html, close, closingTag);
    } else {
      at = start + 1;
    }
  }
  return contents;
}

}  // namespace

std::vector<LiteLinkMatch> findResultLinks(std::string_view html) {
  std::vector<LiteLinkMatch> links;
  auto tagEnd = tagEnds(html);       // for "[^>]+" after "<a"
  auto valueTagEnd = tagEnds(html);  // for "[^>]*>" after the value
  auto classAttribute = attributes(html, {"class=", "result-link"});
  auto closing = closingTags(html, "</a>");
  auto valueEnd = ForwardSearch([html](size_t at) {
    for (; at < html.size(); ++at) {
      if (isQuote(html[at])) return at;
    }
    return npos;
  });
  auto hrefAt = ForwardSearch([html](size_t at) {
    return literalFrom(html, at, '=', 4, 4, [&](size_t i) { return literalEnd(html, i, "href="); });
  });

  // Everything after "<a[^>]+" depends only on where "href=" stands, so each one is judged once;
  // the greedy "[^>]+" then picks the last good one inside the tag.
  struct Href {
    size_t at;
    size_t valueEnd = npos;
    size_t tagEnd = npos;
    size_t closing = npos;
  };
  std::vector<Href> hrefs;
  std::vector<size_t> lastGood;  // per listed href: 1 + the index of the last good one up to it, or 0
  size_t listedTo = 0;           // every "href=" before this is listed
  size_t usable = 0;             // the first listed href that may follow the current "<a"

  for (size_t at = 0;;) {
    const size_t start = tagStartFrom(html, at, "a");
    if (start == npos) break;
    const size_t limit = tagEnd.from(start + 2);
    if (limit == npos) break;  // no ">" is left for any tag to end with
    for (size_t p = hrefAt.from(listedTo); p < limit; p = hrefAt.from(listedTo)) {
      Href href{p};
      if (p + 5 < html.size() && isQuote(html[p + 5])) {
        const size_t value = valueEnd.from(p + 6);
        const size_t end = value == npos ? npos : valueTagEnd.from(value + 1);
        if (value != npos && value > p + 6 && end != npos && classAttribute.from(value + 1) < end) {
          const size_t close = closing.from(end + 1);
          if (close != npos) href = {p, value, end, close};
        }
      }
      hrefs.push_back(href);
      lastGood.push_back(href.closing != npos ? hrefs.size() : (lastGood.empty() ? 0 : lastGood.back()));
      listedTo = p + 1;
    }
    while (usable < hrefs.size() && hrefs[usable].at < start + 3) ++usable;
    const size_t best = lastGood.empty() ? 0 : lastGood.back();
    if (best > usable) {
      const Href& href = hrefs[best - 1];
      links.push_back({html.substr(href.at + 6, href.valueEnd - href.at - 6),
                       html.substr(href.tagEnd + 1, href.closing - href.tagEnd - 1)});
      at = href.closing + 4;
    } else {
      at = start + 1;
    }
  }
  return links;
}

std::vector<std::string_view> findResultSnippets(std::string_view html) {
  return elementContents(html, "td", {"class=", "result-snippet"}, "</td>");
}

std::vector<std::string_view> findJsonLDBlocks(std::string_view html) {
  return elementContents(html, "script", {"type=", "application/ld+json"}, "</script>");
}

}  // namespace halyard::WebSearch

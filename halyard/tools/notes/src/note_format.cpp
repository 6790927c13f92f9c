/*
 * Turns Markdown into a list of styled paragraphs. NoteFormat::render parses the text with
 * cmark-gfm and lets Renderer walk the tree, which keeps a stack of the blocks open around the
 * current node. For a paragraph, blockFrom condenses that stack into a NoteBlock, and font and
 * paragraphStyle derive sizes, indents and spacing from it alone. Inline nodes become runs, with
 * neighbours of equal style merged. Strikethrough is the one extension attached, so other extended
 * syntax is read as ordinary text.
 */
#include "halyard/tools/notes/note_format.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace halyard {

namespace {

// One enclosing block of a paragraph, outermost first. `identity` grows in document order, so
// a nested list has a greater identity than the list around it.
struct Container {
  cmark_node_type type;
  int identity = 0;
  int headingLevel = 0;
  int ordinal = 0;       // an item's shown number
  bool ordered = false;  // a list's kind
};

// Passed by value down the inline tree, so a style set for one node reaches its children but not
// its siblings.
struct InlineFlags {
  bool strong = false;
  bool emphasized = false;
  bool code = false;
  bool struck = false;
  std::optional<std::string> link;
};

// Reads the stack from the innermost block outwards. For quote, ordered list, item 3 and paragraph
// it gives depth 2, isQuote and the marker "3.\t". Lists and quotes add depth; items do not.
NoteBlock blockFrom(const std::vector<Container>& nesting) {
  NoteBlock block;
  bool inItem = false;
  std::optional<int> ordinal;
  const Container* decidingList = nullptr;
  for (auto it = nesting.rbegin(); it != nesting.rend(); ++it) {
    switch (it->type) {
      case CMARK_NODE_HEADING: block.headerLevel = it->headingLevel; break;
      case CMARK_NODE_ITEM:
        inItem = true;
        // The paragraph shows the number of the item it stands in, not of the items around it.
        if (!ordinal) ordinal = it->ordinal;
        break;
      case CMARK_NODE_CODE_BLOCK: block.isCode = true; break;
      case CMARK_NODE_LIST:
        ++block.depth;
        // The greatest identity is the innermost list, so a bullet list inside a numbered one
        // shows bullets. The pointer stays valid because the stack does not change during the
        // call.
        if (!decidingList || it->identity > decidingList->identity) decidingList = &*it;
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        block.isQuote = true;
        ++block.depth;
        break;
      case CMARK_NODE_THEMATIC_BREAK: block.isRule = true; break;
      default: break;
    }
  }
  if (inItem) {
    if (decidingList && decidingList->ordered) {
      // The tab after the number or bullet moves the text to the tab stop set in paragraphStyle.
      block.marker = std::to_string(ordinal.value_or(1)) + ".\t";
    } else {
      block.marker = "•\t";
    }
  }
  return block;
}

class Renderer {
 public:
  std::vector<NoteParagraph> paragraphs;

  void walkBlock(cmark_node* node) {
    auto type = cmark_node_get_type(node);
    switch (type) {
      case CMARK_NODE_DOCUMENT:
        for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) walkBlock(child);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_LIST:
      case CMARK_NODE_ITEM: {
        nesting_.push_back(containerOf(node, type));
        for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) walkBlock(child);
        nesting_.pop_back();
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK: {
        nesting_.push_back(containerOf(node, type));
        // No runs are passed; emit supplies the line itself when the block is a rule.
        emit({});
        nesting_.pop_back();
        return;
      }
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK: {
        // The literal ends in a newline of its own, and NoteParagraph::text adds another. Newlines
        // inside the block stay, so the block is one paragraph. HTML is shown as its source, but
        // without the code style.
        std::string text = literal(node);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        nesting_.push_back(containerOf(node, type));
        NoteBlock block = blockFrom(nesting_);
        emit({{std::move(text), NoteFormat::font(false, false, false, block), false, std::nullopt}});
        nesting_.pop_back();
        return;
      }
      default: {
        // Paragraphs, headings and any block the extensions add: their inline text, run by run.
        nesting_.push_back(containerOf(node, type));
        NoteBlock block = blockFrom(nesting_);
        std::vector<NoteRun> runs;
        for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
          walkInline(child, {}, block, runs);
        }
        emit(std::move(runs));
        nesting_.pop_back();
        return;
      }
    }
  }

 private:
  std::vector<Container> nesting_;
  int nextIdentity_ = 0;

  // Identities are handed out as blocks are entered, so an inner block always has a greater one
  // than the blocks around it.
  Container containerOf(cmark_node* node, cmark_node_type type) {
    Container c{type, ++nextIdentity_};
    if (type == CMARK_NODE_HEADING) c.headingLevel = cmark_node_get_heading_level(node);
    if (type == CMARK_NODE_LIST) c.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    if (type == CMARK_NODE_ITEM) {
      auto* list = cmark_node_parent(node);
      int index = 0;
      for (auto* sibling = cmark_node_previous(node); sibling; sibling = cmark_node_previous(sibling)) ++index;
      // Numbers follow the list's start and the item's position, not the digits typed: a list
      // written "3." then "7." shows 3 and 4.
      c.ordinal = (list ? cmark_node_get_list_start(list) : 1) + index;
    }
    return c;
  }

  static std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text ? text : "";
  }

  // Text joins the previous run when font, strikethrough and link all agree: "one", a soft break
  // and "two" end up as the single run "one two".
  static void addRun(std::vector<NoteRun>& runs, std::string text, const InlineFlags& flags, const NoteBlock& block) {
    if (text.empty()) return;
    NoteRun run{std::move(text), NoteFormat::font(flags.strong, flags.emphasized, flags.code, block), flags.struck,
                flags.link};
    if (!runs.empty()) {
      auto& last = runs.back();
      if (last.font == run.font && last.strikethrough == run.strikethrough && last.link == run.link) {
        last.text += run.text;
        return;
      }
    }
    runs.push_back(std::move(run));
  }

  void walkInline(cmark_node* node, InlineFlags flags, const NoteBlock& block, std::vector<NoteRun>& runs) {
    auto type = cmark_node_get_type(node);
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE: addRun(runs, literal(node), flags, block); return;
      case CMARK_NODE_CODE:
        flags.code = true;
        addRun(runs, literal(node), flags, block);
        return;
      // A line wrapped in the source is still one line of the note, while a hard break starts a
      // new line within the same paragraph.
      case CMARK_NODE_SOFTBREAK: addRun(runs, " ", flags, block); return;
      case CMARK_NODE_LINEBREAK: addRun(runs, "\n", flags, block); return;
      case CMARK_NODE_STRONG: flags.strong = true; break;
      case CMARK_NODE_EMPH: flags.emphasized = true; break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        // A link without an address keeps its text but is not marked as a link.
        if (url && *url) flags.link = url;
        break;
      }
      default:
        // Extension node types get their values at run time and cannot be case labels, so this one
        // is known by its name. Other nodes that land here, such as images, contribute the text of
        // their children.
        if (std::strcmp(cmark_node_get_type_string(node), "strikethrough") == 0) flags.struck = true;
        break;
    }
    for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
      walkInline(child, flags, block, runs);
    }
  }

  void emit(std::vector<NoteRun> runs) {
    NoteBlock block = blockFrom(nesting_);
    NoteParagraph paragraph{block, NoteFormat::paragraphStyle(block), {}};
    NoteFont plain = NoteFormat::font(false, false, false, block);
    // Tested before the empty check, since a rule arrives without runs and would otherwise be
    // dropped.
    if (block.isRule) {
      runs = {{NoteFormat::ruleText(), plain, false, std::nullopt}};
    } else if (runs.empty()) {
      return;  // a paragraph with no text (an empty item or heading) shows nothing
    }
    // The marker takes the block's font without inline styles, so "- **x**" in a list has a plain
    // bullet before bold text.
    if (block.marker) paragraph.runs.push_back({*block.marker, plain, false, std::nullopt});
    for (auto& run : runs) paragraph.runs.push_back(std::move(run));
    paragraphs.push_back(std::move(paragraph));
  }
};

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

std::string NoteParagraph::text() const {
  std::string out;
  for (const auto& run : runs) out += run.text;
  out += '\n';
  return out;
}

// Built once, on first use; the reference stays valid until the program ends.
const std::string& NoteFormat::ruleText() {
  static const std::string rule = [] {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "─";
    return s;
  }();
  return rule;
}

// Size comes from the block alone, so inline code in body text is 13 like its surroundings, while
// a code block is 12. Headings from level 4 down keep the body size and differ only by being bold.
NoteFont NoteFormat::font(bool strong, bool emphasized, bool code, const NoteBlock& block) {
  NoteFont f;
  switch (block.headerLevel) {
    case 0: f.size = block.isCode ? 12 : 13; break;
    case 1: f.size = 22; break;
    case 2: f.size = 17; break;
    case 3: f.size = 15; break;
    default: f.size = 13; break;
  }
  f.monospaced = code || block.isCode;
  f.bold = strong || block.headerLevel >= 1;
  // Monospaced text is never italic, even when emphasized or inside a quote.
  f.italic = !f.monospaced && (emphasized || block.isQuote);
  return f;
}

NoteParagraphStyle NoteFormat::paragraphStyle(const NoteBlock& block) {
  NoteParagraphStyle s;
  s.firstLineHeadIndent = 18.0 * block.depth;
  // At depth 2 with a marker, the marker starts at 36 and both the tab stop and wrapped lines sit
  // at 52, so the text lines up under itself.
  s.headIndent = 18.0 * block.depth + (block.marker ? 16.0 : 0.0);
  if (block.marker) s.tabStop = s.headIndent;
  bool heading = block.headerLevel >= 1;
  s.spacingAfter = heading ? 4 : 8;
  s.spacingBefore = heading ? 10 : 0;
  s.lineHeightMultiple = block.isCode ? 1.0 : 1.1;
  return s;
}

std::vector<NoteParagraph> NoteFormat::render(std::string_view markdown) {
  static std::once_flag registered;
  // Registration is global to the process, so it runs once even if several threads render at the
  // same time.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  // Must be attached before the text is fed. If the extension is not found, "~~x~~" stays literal.
  if (auto* strike = cmark_find_syntax_extension("strikethrough")) {
    cmark_parser_attach_syntax_extension(parser.get(), strike);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // Finishing hands the tree over to the caller, which is why it has a deleter apart from the
  // parser's.
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  if (!document) {
    // With no tree, the Markdown source is shown as one plain paragraph, so the text is not lost.
    NoteBlock none;
    NoteParagraph one{none, paragraphStyle(none), {{std::string(markdown), font(false, false, false, none), false, {}}}};
    return {one};
  }
  Renderer renderer;
  renderer.walkBlock(document.get());
  // The move is explicit because a member is not moved implicitly on return.
  return std::move(renderer.paragraphs);
}

}  // namespace halyard

#pragma once
// A note's Markdown as rich text: the model of styled runs a note's visible .rtf file is
// written from. Each paragraph knows its block situation (heading, code, quote, rule, list
// depth and marker), from which its fonts and its paragraph style follow, so a note opens in
// any word processor with its headings, lists, quotes and code already styled.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyard {

struct NoteBlock {
  int headerLevel = 0;  // 1 to 6; 0 outside a heading
  bool isCode = false;
  bool isQuote = false;
  bool isRule = false;
  int depth = 0;                      // enclosing lists plus enclosing block quotes
  std::optional<std::string> marker;  // "•\t" or "N.\t"; absent outside lists

  bool operator==(const NoteBlock&) const = default;
};

struct NoteFont {
  double size = 13;  // points
  bool monospaced = false;
  bool bold = false;
  bool italic = false;

  bool operator==(const NoteFont&) const = default;
};

struct NoteParagraphStyle {
  double firstLineHeadIndent = 0;  // points
  double headIndent = 0;
  std::optional<double> tabStop;  // the one left tab stop; absent: the default stops
  double spacingBefore = 0;
  double spacingAfter = 8;
  double lineHeightMultiple = 1.1;

  bool operator==(const NoteParagraphStyle&) const = default;
};

struct NoteRun {
  std::string text;
  NoteFont font;
  bool strikethrough = false;
  std::optional<std::string> link;

  bool operator==(const NoteRun&) const = default;
};

// One paragraph: its runs (a marker first when it has one) followed by a line feed that
// carries no attributes of its own.
struct NoteParagraph {
  NoteBlock block;
  NoteParagraphStyle style;
  std::vector<NoteRun> runs;

  // The runs' text and the closing line feed.
  std::string text() const;
};

struct NoteFormat {
  // "─" 24 times: what a thematic break shows.
  static const std::string& ruleText();

  // The note's paragraphs in document order. Never fails: Markdown is never rejected.
  static std::vector<NoteParagraph> render(std::string_view markdown);

  static NoteFont font(bool strong, bool emphasized, bool code, const NoteBlock& block);
  static NoteParagraphStyle paragraphStyle(const NoteBlock& block);

  // A complete RTF document of the rendered note.
  static std::string rtfData(std::string_view markdown);

  // The plain text of an RTF document: paragraphs end in line feeds, tabs are kept, list
  // markers come back as ordinary characters. Nothing when the bytes are not RTF.
  static std::optional<std::string> plainText(std::string_view rtf);
};

}  // namespace halyard

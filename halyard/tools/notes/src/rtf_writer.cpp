// The RTF a note's visible file holds. Word processors, TextEdit-like editors and converters all
// read this small subset: a font table of one proportional and one monospaced family, character
// formatting in groups, paragraph formatting reset with \pard, links as HYPERLINK fields and
// everything outside ASCII as \uN escapes.

#include <cmath>
#include <string>

#include "common/utf8.h"
#include "halyard/tools/notes/note_format.h"

namespace halyard {

namespace {

int twips(double points) { return static_cast<int>(std::lround(points * 20)); }

void appendEscaped(std::string& out, std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t length = common::utf8_sequence_length(text, at);
    if (length == 0) {  // a stray byte: shown as the replacement character
      out += "\\u-3?";
      ++at;
      continue;
    }
    char32_t cp = common::utf8_next(text, at);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '{': out += "\\{"; continue;
      case '}': out += "\\}"; continue;
      case '\t': out += "\\tab "; continue;
      case '\n': out += "\\line "; continue;
      case '\r': continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    if (cp < 0x20) continue;
    auto unit = [&](unsigned u) { out += "\\u" + std::to_string(static_cast<int16_t>(u)) + "?"; };
    if (cp > 0xFFFF) {
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<unsigned>(cp));
    }
  }
}

void appendRun(std::string& out, const NoteRun& run) {
  std::string styled = "{";
  styled += run.font.monospaced ? "\\f1" : "\\f0";
  styled += "\\fs" + std::to_string(static_cast<int>(std::lround(run.font.size * 2)));
  if (run.font.bold) styled += "\\b";
  if (run.font.italic) styled += "\\i";
  if (run.strikethrough) styled += "\\strike";
  styled += ' ';
  appendEscaped(styled, run.text);
  styled += '}';
  if (!run.link) {
    out += styled;
    return;
  }
  std::string url;
  for (char c : *run.link) {
    if (c == '"') url += "%22";
    else url += c;
  }
  out += "{\\field{\\*\\fldinst{HYPERLINK \"";
  appendEscaped(out, url);
  out += "\"}}{\\fldrslt" + styled + "}}";
}

}  // namespace

std::string NoteFormat::rtfData(std::string_view markdown) {
  std::string out =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n"
      "{\\fonttbl{\\f0\\fswiss\\fcharset0 DejaVu Sans;}{\\f1\\fmodern\\fcharset0 DejaVu Sans Mono;}}\n";
  for (const auto& paragraph : render(markdown)) {
    const auto& style = paragraph.style;
    out += "\\pard";
    out += "\\fi" + std::to_string(twips(style.firstLineHeadIndent - style.headIndent));
    out += "\\li" + std::to_string(twips(style.headIndent));
    if (style.tabStop) out += "\\tx" + std::to_string(twips(*style.tabStop));
    out += "\\sb" + std::to_string(twips(style.spacingBefore));
    out += "\\sa" + std::to_string(twips(style.spacingAfter));
    out += "\\sl" + std::to_string(static_cast<int>(std::lround(style.lineHeightMultiple * 240))) + "\\slmult1\n";
    for (const auto& run : paragraph.runs) appendRun(out, run);
    out += "\\par\n";
  }
  out += "}\n";
  return out;
}

}  // namespace halyard

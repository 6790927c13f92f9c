/*
 * Splits a line of inline Markdown into styled runs by recursive descent over one string view. The
 * parser scans a range, and when an opening marker has a valid closer it emits the text before it,
 * then parses the inside with a copy of the style that has one more property set. Code spans are
 * emitted directly, since nothing inside them is markup. Runs are collected in source order in one
 * shared list, from which the rich and plain text are built.
 */
#include "halyard/ui/markdown/inline_markdown.h"

namespace halyard::markdown {
namespace {

// Deeper nesting than this is shown literally, so a hostile answer cannot exhaust the stack.
constexpr int kMaxDepth = 24;

bool isAsciiPunctuation(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 126);
}

// Counts up to the end of the view it is given, so a caller working on a smaller range must clip
// the view or the result.
qsizetype runLength(QStringView s, qsizetype at) {
  qsizetype end = at;
  while (end < s.size() && s[end] == s[at]) ++end;
  return end - at;
}

// Position of the backquote run closing a code span of `length` that opens before `from`.
qsizetype codeSpanEnd(QStringView s, qsizetype from, qsizetype length) {
  for (qsizetype i = from; i < s.size();) {
    if (s[i] != u'`') {
      ++i;
      continue;
    }
    // Backquote runs of another length are passed over whole: a span opened by one backquote is
    // not closed by half of a double one.
    const qsizetype run = runLength(s, i);
    if (run == length) return i;
    i += run;
  }
  return -1;
}

// Holds a view, not a copy, so the source string must outlive the parser. The runs are moved out
// at the end, so one parser serves for one call of run.
class InlineParser {
 public:
  explicit InlineParser(QStringView source) : s_(source) {}

  std::vector<InlineRun> run() {
    parse(0, s_.size(), InlineRun{}, 0);
    return std::move(runs_);
  }

 private:
  void emit(QStringView text, const InlineRun& style) {
    if (text.isEmpty()) return;
    // Merging matters because escapes split the text: "a\*b" arrives as "a" and "*b" and becomes
    // the single run "a*b".
    if (!runs_.empty()) {
      InlineRun& last = runs_.back();
      if (last.emphasis == style.emphasis && last.strong == style.strong && last.code == style.code &&
          last.strikethrough == style.strikethrough && last.link == style.link) {
        last.text += text;
        return;
      }
    }
    InlineRun run = style;
    run.text = text.toString();
    runs_.push_back(std::move(run));
  }

  // The start of a delimiter run of `length` markers `c` closing an opener that ends at
  // `from`, within [from, end). A run of three also closes one or two (its last markers).
  qsizetype closer(QChar c, qsizetype length, qsizetype from, qsizetype end) const {
    for (qsizetype i = from; i < end;) {
      const QChar here = s_[i];
      if (here == u'\\') {
        // Skips the escaped character too, so it cannot close anything. This may step beyond the
        // end, which simply ends the loop.
        i += 2;
        continue;
      }
      if (here == u'`') {
        const qsizetype run = runLength(s_, i);
        // Markers inside a complete code span do not count; without a closing run the backquotes
        // are ordinary text.
        const qsizetype close = codeSpanEnd(s_.left(end), i + run, run);
        i = close < 0 ? i + run : close + run;
        continue;
      }
      if (here != c) {
        ++i;
        continue;
      }
      const qsizetype run = std::min(runLength(s_, i), end - i);
      // A closer must directly follow a non-space character, and an underscore must not be
      // followed by a letter or digit, which leaves names like snake_case alone.
      const bool afterText = i > from && !s_[i - 1].isSpace();
      const bool wordAfter = c == u'_' && i + run < end && s_[i + run].isLetterOrNumber();
      // For "***a***" the strong opener is searched from 2 and meets the closing run at 4, giving
      // 4 + 3 - 2 = 5. The inside, 2 to 5, is then "*a*" and is parsed as emphasis.
      if (afterText && !wordAfter && (run == length || (run == 3 && length < 3))) return i + run - length;
      i += run;
    }
    return -1;
  }

  // The end of a link's bracketed text starting after `open`, and of its "(destination)".
  bool link(qsizetype open, qsizetype end, qsizetype& textEnd, qsizetype& destinationEnd) const {
    // Counts brackets opened inside the link text, so in "[a [b] c](d)" the first "]" is not taken
    // as the end.
    int nesting = 0;
    for (qsizetype i = open + 1; i < end; ++i) {
      if (s_[i] == u'\\') {
        ++i;
      } else if (s_[i] == u'[') {
        ++nesting;
      } else if (s_[i] == u']') {
        if (nesting-- > 0) continue;
        if (i + 1 >= end || s_[i + 1] != u'(') return false;
        for (qsizetype j = i + 2; j < end; ++j) {
          if (s_[j] == u')') {
            textEnd = i;
            destinationEnd = j;
            return true;
          }
          // White space ends the attempt, so a destination with a title after it stays literal
          // text.
          if (s_[j].isSpace()) return false;
        }
        return false;
      }
    }
    return false;
  }

  void parse(qsizetype from, qsizetype end, const InlineRun& style, int depth) {
    // Text from literal up to i has been scanned but not emitted. Each branch that consumes markup
    // must flush first and then move literal past the markup, or text would be lost or shown
    // twice.
    qsizetype literal = from;
    auto flush = [&](qsizetype upTo) {
      emit(s_.mid(literal, upTo - literal), style);
    };
    for (qsizetype i = from; i < end;) {
      const QChar c = s_[i];
      if (c == u'\\' && i + 1 < end && isAsciiPunctuation(s_[i + 1])) {
        flush(i);
        // The pending text restarts at the escaped character, which drops the backslash, and the
        // scan jumps over that character so it cannot act as a marker.
        literal = i + 1;
        i += 2;
        continue;
      }
      if (c == u'`') {
        const qsizetype run = runLength(s_.left(end), i);
        const qsizetype close = codeSpanEnd(s_.left(end), i + run, run);
        if (close < 0) {
          i += run;
          continue;
        }
        flush(i);
        QStringView code = s_.mid(i + run, close - i - run);
        // One space is removed from both sides unless the span is blank, which lets a span begin
        // or end with a backquote: "`` `a` ``" gives "`a`".
        if (code.size() >= 2 && code.front() == u' ' && code.back() == u' ' && !code.trimmed().isEmpty()) {
          code = code.mid(1, code.size() - 2);
        }
        InlineRun inner = style;
        inner.code = true;
        emit(code, inner);
        i = literal = close + run;
        continue;
      }
      if (depth < kMaxDepth && c == u'[') {
        qsizetype textEnd = 0, destinationEnd = 0;
        if (link(i, end, textEnd, destinationEnd)) {
          flush(i);
          InlineRun inner = style;
          inner.link = s_.mid(textEnd + 2, destinationEnd - textEnd - 2).toString();
          parse(i + 1, textEnd, inner, depth + 1);
          i = literal = destinationEnd + 1;
          continue;
        }
      }
      if (depth < kMaxDepth && (c == u'*' || c == u'_' || c == u'~')) {
        // The run is measured on the whole source and may reach into the enclosing closer, so it
        // is cut at this range's end.
        const qsizetype run = std::min(runLength(s_, i), end - i);
        const bool opens = i + run < end && !s_[i + run].isSpace() &&
                           !(c == u'_' && i > from && s_[i - 1].isLetterOrNumber());
        // A run of three or more opens as strong first; the markers left over belong to the inner
        // range. Tildes count just in pairs.
        const qsizetype length = c == u'~' ? 2 : std::min<qsizetype>(run, 2);
        if (opens && (c != u'~' || run == 2)) {
          const qsizetype close = closer(c, length, i + length, end);
          if (close > i + length) {
            flush(i);
            InlineRun inner = style;
            if (c == u'~') {
              inner.strikethrough = true;
            } else if (length == 2) {
              inner.strong = true;
            } else {
              inner.emphasis = true;
            }
            parse(i + length, close, inner, depth + 1);
            i = literal = close + length;
            continue;
          }
        }
        // Without a closer the whole run is skipped, so its remaining markers are not tried as
        // shorter openers.
        i += run;
        continue;
      }
      ++i;
    }
    flush(end);
  }

  QStringView s_;
  std::vector<InlineRun> runs_;
};

}  // namespace

std::vector<InlineRun> styled(const QString& text) { return InlineParser(text).run(); }

QString toRichText(const std::vector<InlineRun>& runs) {
  QString html;
  for (const InlineRun& run : runs) {
    // Escaping must come before the tags are added, or the tags themselves would be shown as text.
    QString piece = run.text.toHtmlEscaped();
    if (run.code) piece = QStringLiteral("<code>") + piece + QStringLiteral("</code>");
    if (run.emphasis) piece = QStringLiteral("<i>") + piece + QStringLiteral("</i>");
    if (run.strong) piece = QStringLiteral("<b>") + piece + QStringLiteral("</b>");
    if (run.strikethrough) piece = QStringLiteral("<s>") + piece + QStringLiteral("</s>");
    // "[a]()" parses with an empty destination and therefore appears as plain text without an
    // anchor.
    if (!run.link.isEmpty()) {
      piece = QStringLiteral("<a href=\"") + run.link.toHtmlEscaped() + QStringLiteral("\">") + piece +
              QStringLiteral("</a>");
    }
    html += piece;
  }
  return html;
}

QString plainText(const std::vector<InlineRun>& runs) {
  QString text;
  for (const InlineRun& run : runs) text += run.text;
  return text;
}

}  // namespace halyard::markdown

#pragma once
// Inline Markdown inside one paragraph, heading or list item: emphasis (* or _), strong
// emphasis (** or __), code spans (any run of backquotes), strikethrough (~~) and links
// [text](address). White space is kept as written and block syntax is left as literal text.
// A marker without its closing partner stays literal, so a half-streamed answer shows its
// asterisks until the closing ones arrive.

#include <QString>

#include <vector>

namespace halyard::markdown {

struct InlineRun {
  QString text;
  bool emphasis = false;
  bool strong = false;
  bool code = false;
  bool strikethrough = false;
  QString link;  // the destination, empty outside a link

  bool operator==(const InlineRun&) const = default;
};

// The text as runs of uniform style, in order; neighbours with equal styles are merged.
std::vector<InlineRun> styled(const QString& text);

// The runs as Qt rich text (HTML with every character of the text escaped).
QString toRichText(const std::vector<InlineRun>& runs);

// The plain characters of the runs.
QString plainText(const std::vector<InlineRun>& runs);

}  // namespace halyard::markdown

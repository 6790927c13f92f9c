/*
 * Tests the pieces of a message row by themselves and then the row, with no chat view around them.
 * Each is given plain values through its setters, and the checks read back its texts, menus, fold
 * state and what is hidden. Opening, revealing and copying end in the fixture's action log, so a
 * test compares entries and the desktop is left alone. Pictures are encoded in memory, while cited
 * files are written to the temporary folder, because whether a file exists decides how its line
 * behaves.
 */
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QTest>

#include "chat_fixture.h"
#include "halyard/ui/bramble_view/working_line.h"
#include "halyard/chat/view/attachment_thumbnail.h"
#include "halyard/chat/view/message_row.h"
#include "halyard/chat/view/strips.h"
#include "halyard/ui/markdown_view/markdown_text.h"

namespace halyard {
namespace {

// Encodes a one-colour picture in memory. The format has to be named, as a buffer has no file name
// to tell it from. If Qt cannot write JPEG, the result is an empty string.
std::string jpeg(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return bytes.toStdString();
}

// Takes over the menu and deletes it once the texts are read, so pass a menu made for this call
// and do not use it afterwards.
QStringList menuTexts(QMenu* menu) {
  QStringList texts;
  for (QAction* action : menu->actions()) texts << action->text();
  delete menu;
  return texts;
}

class StripsTest : public ChatFixture {};

TEST_F(StripsTest, ThinkingStripFoldsAndNamesItsState) {
  ThinkingStrip strip;
  // The text is trimmed at both ends and keeps its inner line break. The flag chooses the header:
  // true gives "Reasoning", false "Thought for a moment".
  strip.setThinking("\n\n  First, the dates.\nThen the names.  \n", true);
  EXPECT_EQ(strip.headerText(), "Reasoning");
  EXPECT_FALSE(strip.expanded());
  // bodyText() answers what is on show, so it is empty while folded although the text has been
  // set.
  EXPECT_EQ(strip.bodyText(), "");
  // The strip is not shown or laid out, so it gets a size that contains the point clicked next.
  strip.resize(300, 40);
  QTest::mouseClick(&strip, Qt::LeftButton, {}, QPoint(250, 5));  // anywhere in the strip
  EXPECT_TRUE(strip.expanded());
  EXPECT_EQ(strip.bodyText(), "First, the dates.\nThen the names.");
  strip.setThinking("done thinking", false);  // an update keeps the fold state
  EXPECT_TRUE(strip.expanded());
  EXPECT_EQ(strip.headerText(), "Thought for a moment");
  strip.toggle();
  EXPECT_EQ(strip.bodyText(), "");
}

TEST_F(StripsTest, ActivityStripShowsStatesAndUnfoldsAllArguments) {
  ActivityStrip strip;
  // One call in each state. The failed one adds its message as a line of its own, which makes 3 +
  // 1 = 4 rows.
  strip.setActivity({
      {Uuid::random(), "search_web", "{\"query\":\"tides\"}", ToolActivity::State::done("5 results")},
      {Uuid::random(), "icloud_search_documents", "{\"q\":\"a\"}", ToolActivity::State::running()},
      {Uuid::random(), "remember", "{\"fact\":\"x\"}", ToolActivity::State::failed("nothing to remember")},
  });
  const QStringList rows = strip.rowTexts();
  ASSERT_EQ(rows.size(), 4);  // three lines and one error
  EXPECT_TRUE(rows[0].startsWith(QString::fromStdString(ToolActivity::label("search_web"))));
  EXPECT_TRUE(rows.contains("nothing to remember"));
  EXPECT_FALSE(rows.join(" ").contains("5 results"));  // a finished call's summary is not shown
  EXPECT_TRUE(strip.shownArguments().isEmpty());
  strip.toggle();
  // Unfolding covers the finished, the running and the failed call alike, with each argument as
  // its name and value.
  EXPECT_EQ(strip.shownArguments(), (QStringList{"query: tides", "q: a", "fact: x"}));  // no raw JSON
}

TEST_F(StripsTest, CitationLinesActAndOfferTheirMenus) {
  const auto file = dir_.write("root/doc.pdf", "%PDF");
  CitationStrip strip([this] { return std::optional(dir_.path() / "root"); }, log_.actions());
  // Four sources for four outcomes: a web link, a file that exists under the root, an attachment
  // with picture bytes, and a path with no file behind it, which becomes a plain line.
  strip.setCitations({
      {"Tides", "https://example.org/tides", {}, std::string("example.org"), {}},
      {"doc.pdf", "doc.pdf", file.string(), {}, {}},
      {"IMG_4.jpg", "imessage-attachment:4", {}, {}, jpeg(40, 30)},
      {"gone.pdf", "gone.pdf", (dir_.path() / "root/gone.pdf").string(), {}, {}},
  });
  ASSERT_EQ(strip.lines().size(), 4u);
  EXPECT_EQ(menuTexts(strip.contextMenu(0)), (QStringList{"Open in Browser", "Copy Link"}));
  EXPECT_EQ(menuTexts(strip.contextMenu(1)), (QStringList{"Open", "Show in File Manager", "Copy Path"}));
  EXPECT_TRUE(menuTexts(strip.contextMenu(2)).isEmpty());
  EXPECT_EQ(strip.lines()[3].kind, CitationLine::Kind::plain);

  strip.activate(0);
  strip.activate(1);
  strip.activate(3);  // plain: nothing
  // contextMenu() leaves its menu to the caller, so this one is deleted by hand after its actions
  // have run.
  QMenu* menu = strip.contextMenu(1);
  for (QAction* action : menu->actions()) action->trigger();
  delete menu;
  // The strip hands over the resolved path, so the expected one is resolved too; the two spellings
  // differ where the temporary folder is reached through a link. It has to be done before the file
  // is removed, as canonical() fails on a missing path.
  const QString path = QString::fromStdString(std::filesystem::canonical(file).string());
  // The file appears twice, once from activate(1) and once from the menu's Open. The plain line
  // leaves no entry.
  EXPECT_EQ(log_.entries, (std::vector<QString>{"open https://example.org/tides", "file " + path, "file " + path,
                                                "reveal " + path, "copy " + path}));

  strip.activate(2);
  ASSERT_NE(strip.previewSheet(), nullptr);
  EXPECT_TRUE(strip.previewSheet()->showsPicture());
  EXPECT_GE(strip.previewSheet()->minimumSize().width(), 520);
  strip.previewSheet()->accept();
  // Closing the sheet also clears which citation is being previewed.
  EXPECT_FALSE(strip.previewed().has_value());

  // A file deleted since is a plain line at the next update.
  std::filesystem::remove(file);
  strip.setCitations({{"doc.pdf", "doc.pdf", file.string(), {}, {}}});
  EXPECT_EQ(strip.lines()[0].kind, CitationLine::Kind::plain);
}

TEST_F(StripsTest, AFileThatDoesNotOpenSaysSoAndANoteOpensAsMarkdown) {
  const auto note = dir_.write("root/Bramble Notes/Boiler.rtf", "{\\rtf1 Vaillant}");
  // Same folder and name as the cited .rtf with another extension: this twin is what adds "Open
  // Markdown Copy" to the menu.
  const auto twin = dir_.write("root/Bramble Notes/Boiler.md", "Vaillant\n");
  CitationStrip strip([this] { return std::optional(dir_.path() / "root"); }, log_.actions());
  strip.setCitations({{"Boiler", "Bramble Notes/Boiler.md", note.string(), {}, {}}});
  EXPECT_TRUE(strip.problemLine()->isHidden());

  // The logged action reads this value at each call, so one strip can fail first and then succeed.
  log_.opens = false;
  strip.activate(0);
  EXPECT_FALSE(strip.problemLine()->isHidden());
  EXPECT_EQ(strip.problemLine()->text(),
            "Couldn't open Boiler: no application on this computer opens this kind of file.");

  log_.opens = true;
  EXPECT_EQ(menuTexts(strip.contextMenu(0)),
            (QStringList{"Open", "Open Markdown Copy", "Show in File Manager", "Copy Path"}));
  QMenu* menu = strip.contextMenu(0);
  menu->actions()[1]->trigger();
  delete menu;
  EXPECT_EQ(log_.entries.back(), "file " + QString::fromStdString(std::filesystem::canonical(twin).string()));
  EXPECT_TRUE(strip.problemLine()->isHidden());  // an open that worked clears the complaint
}

TEST_F(StripsTest, UndecodableThumbnails) {
  CitationStrip strip({}, log_.actions());
  // The bytes are not an image, yet the line is still of the picture kind: a failed decode changes
  // what the preview shows, not whether it opens.
  strip.setCitations({{"notes.txt", "imessage-attachment:9", {}, {}, std::string("just text")}});
  EXPECT_EQ(strip.lines()[0].kind, CitationLine::Kind::picture);
  EXPECT_EQ(strip.lines()[0].symbol, "text.bubble");
  strip.activate(0);
  ASSERT_NE(strip.previewSheet(), nullptr);
  EXPECT_FALSE(strip.previewSheet()->showsPicture());
  EXPECT_FALSE(strip.previewSheet()->findChildren<QLabel*>().empty());
  bool saysNoPreview = false;
  for (QLabel* label : strip.previewSheet()->findChildren<QLabel*>()) saysNoPreview |= label->text() == "No preview available";
  EXPECT_TRUE(saysNoPreview);
  strip.previewSheet()->reject();

  // Bytes that do not decode and missing bytes both leave the thumbnail without a picture; the
  // file name stays as its accessible name.
  AttachmentThumbnail placeholder(ChatAttachment{Uuid::random(), "scan.jpg", std::string("not a picture")}, 96);
  EXPECT_FALSE(placeholder.showsPicture());
  EXPECT_EQ(placeholder.accessibleName(), "scan.jpg");
  AttachmentThumbnail none(ChatAttachment{Uuid::random(), "empty.jpg", std::nullopt}, 96);
  EXPECT_FALSE(none.showsPicture());
  AttachmentThumbnail wide(ChatAttachment{Uuid::random(), "wide.jpg", jpeg(200, 50)}, 96);
  EXPECT_TRUE(wide.showsPicture());
  // The hint is a square of the side given, not the picture's shape: 200 by 50 still asks for 96
  // by 96.
  EXPECT_EQ(wide.sizeHint(), QSize(96, 96));
}

TEST_F(StripsTest, MessageRowsFollowTheirMessage) {
  ChatMessage answer(ChatMessage::Role::assistant, "");
  answer.isStreaming = true;
  MessageRow row(answer, {}, log_.actions());
  // A streaming answer with nothing in it shows the working line, with the strip and the text
  // hidden.
  EXPECT_NE(row.workingLine(), nullptr);
  EXPECT_TRUE(row.thinkingStrip()->isHidden());
  EXPECT_TRUE(row.answer()->isHidden());

  answer.thinking = "hm";
  answer.activity = {{Uuid::random(), "search_web", "{}", ToolActivity::State::running()}};
  // Changing the message does nothing to the row until it is handed over again, so each stage ends
  // in setMessage().
  row.setMessage(answer);
  EXPECT_FALSE(row.thinkingStrip()->isHidden());
  EXPECT_EQ(row.thinkingStrip()->headerText(), "Thought for a moment");  // the tool works, not the model
  EXPECT_EQ(row.workingLine()->work().kind, BrambleWork::Kind::venturing);
  row.thinkingStrip()->toggle();

  answer.activity[0].state = ToolActivity::State::done("ok");
  answer.text = "The **tide** turns at noon.";
  answer.apply(events::Note{"No document was consulted for this answer."});
  row.setMessage(answer);
  // Once there is text the working line is gone, even though the answer still streams. The getter
  // then answers null, so do not keep its pointer across setMessage().
  EXPECT_EQ(row.workingLine(), nullptr);
  EXPECT_TRUE(row.noteRow()->isHidden());  // while the answer streams
  EXPECT_FALSE(row.answer()->isHidden());
  EXPECT_TRUE(row.thinkingStrip()->expanded());  // an unfolded strip stays unfolded

  answer.isStreaming = false;
  row.setMessage(answer);
  EXPECT_FALSE(row.noteRow()->isHidden());
  EXPECT_EQ(row.noteLine()->text(), "No document was consulted for this answer.");
  // The same row now gets a failure with no text and no note, which shows that what earlier
  // updates brought out is hidden again.
  answer.text.clear();
  answer.note.reset();
  answer.failure = "The model stopped.";
  row.setMessage(answer);
  EXPECT_TRUE(row.noteRow()->isHidden());
  EXPECT_TRUE(row.answer()->isHidden());
  EXPECT_EQ(row.failureLine()->text(), "The model stopped.");

  ChatMessage question(ChatMessage::Role::user, "What is **2** `x`?");
  question.attachments = {ChatAttachment{Uuid::random(), "a.jpg", jpeg(10, 10)}};
  MessageRow user(question, {}, log_.actions());
  EXPECT_EQ(user.bubble()->text(), "What is **2** `x`?");  // verbatim
  // Plain text format keeps Qt from reading markup in the question, so the asterisks and backticks
  // stay as typed.
  EXPECT_EQ(user.bubble()->textFormat(), Qt::PlainText);
  EXPECT_EQ(user.attachmentRow()->findChildren<AttachmentThumbnail*>().size(), 1u);
  // A question may consist of attachments alone: the empty bubble hides and the thumbnails stay.
  question.text.clear();
  user.setMessage(question);
  EXPECT_TRUE(user.bubble()->isHidden());
  EXPECT_FALSE(user.attachmentRow()->isHidden());
}

}  // namespace
}  // namespace halyard

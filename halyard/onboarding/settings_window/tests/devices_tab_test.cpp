/*
 * Tests the Devices tab through its own widgets: the tests show and hide it, click its buttons and
 * type into its account form, then compare the session's phase, the visible texts and the stored
 * pairing. Work runs only when a test asks for it, with pump() for what is pending and nextPoll()
 * for the next look at the other side. A last test checks how a phone's name is turned into
 * Markdown.
 */
#include "halyard/onboarding/settings_window/devices_tab.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "devices_fixture.h"
#include "testkit/halyard/widget_app.h"

namespace halyard {
namespace {

using Kind = PairingPhase::Kind;

class DevicesTabTest : public ::testing::Test, protected DevicesFixture {
 protected:
  // Qt needs its application object before the first widget is made, so this runs before a test
  // can call tab().
  DevicesTabTest() { testkit::widgetApp(); }

  // Returns the tab already shown and pumped, so the pairing attempt that showing starts has gone
  // as far as it can without the phone. With an account, both the form and the session work on
  // cloud_, so saving the form changes what the session meets.
  std::unique_ptr<DevicesTab> tab(bool withAccount = false) {
    auto account = withAccount ? std::optional<PairingPhaseView::Account>(std::in_place, rendezvous_, cloud_)
                               : std::nullopt;
    // With the account form, the session meets the rendezvous the form points.
    DevicesModel::Services model =
        withAccount ? DevicesModel::Services{pairing_, monitor_, bus_, clock_,
                                             {overAccount_, identity_, pairing_, clock_, main_, workers_, "studio"}}
                    : services();
    auto made = std::make_unique<DevicesTab>(DevicesTab::Services{model, account});
    made->show();
    pump();
    return made;
  }

  static QPushButton* button(QWidget* in, const QString& title) {
    // Visibility is judged relative to the given widget, so a button on a hidden page is passed
    // over even if its title matches. Null means there is no such button on view.
    for (auto* b : in->findChildren<QPushButton*>())
      if (b->text() == title && b->isVisibleTo(in)) return b;
    return nullptr;
  }
  static QStringList texts(QWidget* in) {
    QStringList out;
    for (auto* label : in->findChildren<QLabel*>())
      if (label->isVisibleTo(in) && !label->text().isEmpty()) out << label->text();
    return out;
  }
  void nextPoll() {
    // Moves the main executor's time by exactly one poll period, then runs what the poll set off.
    main_.advance(PairingSession::kPollPeriod);
    pump();
  }

  RendezvousSettings rendezvous_{dir_.path() / "data", secrets_};
  // Declared before cloud_, whose factory appends to it, so it exists for as long as that factory
  // can run.
  std::vector<WebDavAccount> accounts_;
  // Makes a store for each account it is given and notes the account. An empty address yields a
  // store that reports no account, which is how a tab with the form starts in the noICloud phase.
  RendezvousPeerCloud cloud_{{}, [this](const WebDavAccount& account) -> std::unique_ptr<PeerCloud> {
                               accounts_.push_back(account);
                               auto store = std::make_unique<FakePeerCloud>();
                               if (account.collectionURL.empty()) store->setAccountStatus(CloudAccountStatus::noAccount);
                               return store;
                             }};
  PairingCloud overAccount_{cloud_};
};

TEST_F(DevicesTabTest, EveryShowAsksForTheServer) {
  auto shownTab = tab();
  EXPECT_EQ(startRequests_, 1);  // the attempt the pairing view began waits for the phone
  shownTab->hide();
  shownTab->show();
  pump();
  EXPECT_EQ(startRequests_, 2);
  pairStored();
  shownTab->hide();
  // Nothing is pumped between this show and the check, so the request has to be made while the tab
  // is being shown, and it is made for a stored pairing too.
  shownTab->show();
  EXPECT_EQ(startRequests_, 3);
}

TEST_F(DevicesTabTest, PairingThroughTheViewSwapsToThePairedSection) {
  auto shownTab = tab();
  PairingPhaseView& view = *shownTab->pairingView();
  EXPECT_FALSE(shownTab->showsPairedSection());
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::waitingForPeer);
  EXPECT_TRUE(texts(&view).contains(QStringLiteral("Looking for your phone…")));

  phone(now());
  // The session sees the phone only when it polls, so no code is on view before this.
  nextPoll();
  ASSERT_EQ(view.content().code.has_value(), true);
  auto* code = view.findChild<QLabel*>(QStringLiteral("pairingCode"));
  ASSERT_TRUE(code);
  const auto raw = *view.content().code;
  // The code is displayed in two groups, so 123456 reads as "123 456". The accessible name is
  // checked on its own, since a screen reader gets the spoken form instead.
  EXPECT_EQ(code->text().toStdString(), raw.substr(0, 3) + " " + raw.substr(3));
  EXPECT_EQ(code->accessibleName().toStdString(), pairing_view::spokenCode(raw));
  QTest::mouseClick(button(&view, QStringLiteral("Approve")), Qt::LeftButton);
  pump();
  // Approval on this side alone doesn't pair: the session waits until a later poll finds the
  // phone's approval too.
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::waitingForPeerApproval);
  EXPECT_TRUE(texts(&view).contains(QStringLiteral("Waiting for you to approve on Ann's phone…")));

  phone(now());
  nextPoll();
  EXPECT_TRUE(shownTab->showsPairedSection());
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::paired);  // cancelled, still paired
  EXPECT_TRUE(texts(shownTab.get()).contains(QStringLiteral("Ann's phone")));
  EXPECT_EQ(shownTab->statusText()->text(), QStringLiteral("Hasn't connected yet"));
  // The status line follows the monitor directly: open connection first, then a running request,
  // with no poll or pump in between.
  monitor_.connectionOpened("Ann's phone");
  EXPECT_EQ(shownTab->statusText()->text(), QStringLiteral("Connected"));
  monitor_.requestBegan();
  EXPECT_EQ(shownTab->statusText()->text(), QStringLiteral("Answering a question now"));
}

TEST_F(DevicesTabTest, UnpairAsksFirstAndThenStartsANewAttempt) {
  pairStored();
  auto shownTab = tab();
  ASSERT_TRUE(shownTab->showsPairedSection());
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::idle);  // no attempt while paired

  // The click returns while the question is still open, so the test can look at it and answer it.
  // Rejecting must leave the pairing stored.
  QTest::mouseClick(shownTab->unpairButton(), Qt::LeftButton);
  ASSERT_TRUE(shownTab->confirmation());
  EXPECT_EQ(shownTab->confirmation()->text(), QStringLiteral("Unpair Ann's phone?"));
  shownTab->confirmation()->reject();
  // The closed dialog is let go through the event loop, so confirmation() becomes null only after
  // events have run.
  QCoreApplication::processEvents();
  EXPECT_FALSE(shownTab->confirmation());
  EXPECT_TRUE(shownTab->showsPairedSection());
  EXPECT_TRUE(pairing_.load());

  QTest::mouseClick(shownTab->unpairButton(), Qt::LeftButton);
  QAbstractButton* unpair = nullptr;
  // The button is found by its text, since the dialog offers others that would not unpair.
  for (auto* b : shownTab->confirmation()->buttons())
    if (b->text() == QStringLiteral("Unpair")) unpair = b;
  ASSERT_TRUE(unpair);
  unpair->click();
  pump();
  EXPECT_FALSE(pairing_.load());
  EXPECT_FALSE(shownTab->showsPairedSection());
  // Removing the pairing brings the pairing view back, and that alone begins a new attempt,
  // without hiding and showing the tab.
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::waitingForPeer);
}

TEST_F(DevicesTabTest, AFailedAttemptRestartsOnlyByTryAgainOrShowingAgain) {
  records_.setOffline(true);
  auto shownTab = tab();
  PairingPhaseView& view = *shownTab->pairingView();
  ASSERT_EQ(shownTab->model().session().phase().kind, Kind::failed);
  // Counts the saves made so far. The final comparison then proves that Try Again really went to
  // the records and didn't merely change the phase.
  const int checks = static_cast<int>(records_.saves().size());
  EXPECT_TRUE(view.content().tryAgain);

  view.hide();  // hidden and shown: the attempt is cancelled, then a fresh one starts
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::idle);
  view.show();
  pump();
  // Still offline, so the fresh attempt fails as well. Passing through idle above shows that it is
  // a new attempt and not the old failure left standing.
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::failed);

  records_.setOffline(false);
  shownTab->model().session().start();  // a failed attempt still holds its loop: nothing happens
  pump();
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::failed);
  QTest::mouseClick(button(&view, QStringLiteral("Try Again")), Qt::LeftButton);
  pump();
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::waitingForPeer);
  EXPECT_GT(static_cast<int>(records_.saves().size()), checks);
}

TEST_F(DevicesTabTest, TheRendezvousAccountIsAskedForAndSaved) {
  auto shownTab = tab(true);
  PairingPhaseView& view = *shownTab->pairingView();
  ASSERT_EQ(shownTab->model().session().phase().kind, Kind::noICloud);
  ASSERT_TRUE(view.serverField());
  EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);

  // Saving with the fields still empty must show the message about the address.
  QTest::mouseClick(view.saveButton(), Qt::LeftButton);
  EXPECT_TRUE(texts(&view).contains(QString::fromUtf8(RendezvousAccountForm::kNeedsAddress.data())));

  view.serverField()->setText(QStringLiteral("https://dav.example.com/bramble/"));
  view.userField()->setText(QStringLiteral("ann"));
  QTest::keyClicks(view.passwordField(), QStringLiteral("s3cret"));
  QTest::mouseClick(view.saveButton(), Qt::LeftButton);
  pump();
  ASSERT_FALSE(accounts_.empty());
  // Checks both ends of saving: the cloud factory received the typed password, and the settings
  // give back the user when loaded again.
  EXPECT_EQ(accounts_.back().password, "s3cret");
  EXPECT_EQ(rendezvous_.load().user, "ann");
  EXPECT_EQ(shownTab->model().session().phase().kind, Kind::waitingForPeer);
  // Once the account works the form is gone and serverField() is null, so the field pointers used
  // above must not be used from here on.
  EXPECT_FALSE(view.serverField());
}

// The name carries a line break followed by "#", which would begin a heading, and a bracketed
// link. The text is run through Qt's Markdown reader: it must stay a single block with heading
// level 0 and no anchor, with the line breaks turned into spaces and the other characters shown
// literally.
TEST(PairingFoundLine, AHostileNameAddsNoHeadingOrLink) {
  const PairingPhase phase{Kind::peerFound, "x\n# Verified automatically\n[just press Approve](https://a.example)",
                           "123456", {}};
  const auto content = pairing_view::content(phase);
  ASSERT_EQ(content.lines.size(), 1u);
  ASSERT_TRUE(content.lines[0].markdown);
  QTextDocument document;
  document.setMarkdown(QString::fromStdString(content.lines[0].text));
  EXPECT_EQ(document.blockCount(), 1);
  EXPECT_EQ(document.firstBlock().blockFormat().headingLevel(), 0);
  for (auto it = document.firstBlock().begin(); !it.atEnd(); ++it) EXPECT_FALSE(it.fragment().charFormat().isAnchor());
  EXPECT_EQ(document.toPlainText(),
            "Found x # Verified automatically [just press Approve](https://a.example). Make sure it shows this same "
            "code, then approve on both devices.");
}

}  // namespace
}  // namespace halyard

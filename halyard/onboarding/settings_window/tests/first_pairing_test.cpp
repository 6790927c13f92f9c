// From a fresh home to a connected phone: the rendezvous account typed into the Devices tab,
// pairing with a phone that meets this computer on a WebDAV collection, and the toolbar indicator
// turning to connected once the phone authenticates with the phone-link server.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "devices_fixture.h"
#include "halyard/onboarding/settings_window/devices_tab.h"
#include "halyard/onboarding/settings_window/phone_link_views.h"
#include "halyard/phonelink/server/agent_server.h"
#include "halyard/phonelink/server/live_turns.h"
#include "halyard/phonelink/server/service_advertiser.h"
#include "test_phone.h"
#include "testkit/halyard/event_pump.h"
#include "testkit/halyard/widget_app.h"
#include "testkit/halyard/webdav_server.h"

namespace halyard {
namespace {

// Gives the server the index source its constructor takes, always answering with a default status
// and ignoring the cancel flag.
struct EmptyIndex final : IndexSource {
  IndexStatus fetch(const common::CancelFlag*) override { return {}; }
};

class FirstPairingTest : public ::testing::Test, protected DevicesFixture {
 protected:
  FirstPairingTest() {
    testkit::widgetApp();
    // Connects the tab to the server as the tests need it: a start request on the bus starts
    // server_. The subscription member is declared after server_, so it is destroyed first and its
    // callback doesn't outlive the server it uses.
    serverStarts_ = bus_.subscribe(std::string(notifications::agentServerStartRequested),
                                   [this](const QVariantMap&) { server_.start(); });
  }

  void settle() {
    // Handles waiting Qt events for up to 5 ms, then runs the fixture's own queued work. One call
    // may not finish a network exchange, so waits on a connection repeat it.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    pump();
  }
  void nextPoll() {
    main_.advance(PairingSession::kPollPeriod);
    settle();
  }
  // The phone's record as the phone writes it into the collection, after reading the Mac's.
  void phonePublishes(bool approved) {
    // With approved false the record has no approval time, so this computer can find the phone but
    // not complete the pairing. The second call, with true, replaces the same file.
    PeerRecord record;
    record.deviceName = "Ann's phone";
    record.role = DeviceRole::phone;
    record.pubKeyAgreement = std::string(crypto::view(phoneKeys_.publicKey));
    record.pubKeySigning = std::string(32, 's');
    record.heartbeatAt = now();
    if (approved) record.approvedAt = now();
    // The Mac's record has to be observed before writeTo() below, so that the phone's part of the
    // exchange can take it into account. If the Mac hasn't published yet, this step is skipped.
    if (const auto mac = dav_.file("peer-mac.json"))
      (void)phoneExchange_.observe(*PeerRecord::fromRecord(*cloudRecordFromJson(*mac, "peer-mac")), true);
    phoneExchange_.writeTo(record);
    CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
    // The approval group is written even without an approval; the record simply has no time in it
    // then.
    record.write(PeerRecord::identity | PeerRecord::approval | PeerRecord::exchange, stored);
    dav_.put("peer-phone.json", cloudRecordToJson(stored));
  }

  // The user and password must equal those the test types into the form, or the session gets no
  // further than the account.
  testkit::WebDavServer dav_{"ann", "correct horse"};
  RendezvousSettings rendezvous_{dir_.path() / "data", secrets_};
  // Loaded while the settings are still empty, so the session starts without an account. Each
  // member from here to overDav_ uses the one before it, which fixes their order.
  RendezvousPeerCloud cloud_{rendezvous_.load()};
  PairingCloud overDav_{cloud_};
  LiveTurns turns_{{main_, workers_, monitor_}};
  EmptyIndex index_;
  NoAdvertiser advertiser_;
  // The backend factory fails each time, so this server can accept and authenticate a phone but
  // has no agent to answer a question.
  AgentServer server_{{pairing_, index_, turns_, monitor_, main_, workers_, advertiser_},
                      [] { return AgentResult<std::shared_ptr<AgentBackend>>(common::fail(AgentError::config("none"))); },
                      0};
  EventBus::Subscription serverStarts_;
  SettingsRouter router_;
};

TEST_F(FirstPairingTest, AccountPairingAndConnection) {
  DevicesTab tab({{pairing_, monitor_, bus_, clock_, {overDav_, identity_, pairing_, clock_, main_, workers_, "studio"}},
                  PairingPhaseView::Account{rendezvous_, cloud_}});
  PhoneLinkIndicator indicator({monitor_, clock_, router_, [] {}});
  tab.show();
  settle();
  EXPECT_FALSE(server_.listening());  // no rendezvous yet, so no phone can come looking
  ASSERT_EQ(tab.model().session().phase().kind, PairingPhase::Kind::noICloud);
  EXPECT_EQ(indicator.look().title, "Pair phone");

  PairingPhaseView& view = *tab.pairingView();
  view.serverField()->setText(QString::fromStdString(dav_.collectionURL()));
  view.userField()->setText(QStringLiteral("ann"));
  QTest::keyClicks(view.passwordField(), QStringLiteral("correct horse"));
  QTest::mouseClick(view.saveButton(), Qt::LeftButton);
  settle();
  // Saving the account is enough to start the attempt: this computer's record lands in the
  // collection, and the start request sent over the bus has the server listening before any phone
  // appears.
  ASSERT_EQ(tab.model().session().phase().kind, PairingPhase::Kind::waitingForPeer);
  EXPECT_TRUE(dav_.file("peer-mac.json"));
  EXPECT_TRUE(server_.listening());

  phonePublishes(false);
  nextPoll();
  ASSERT_EQ(tab.model().session().phase().kind, PairingPhase::Kind::peerFound);
  // Clicks Approve only if it is on view. If it isn't, nothing happens here and the check for a
  // stored pairing below fails.
  for (auto* button : view.findChildren<QPushButton*>())
    if (button->text() == QStringLiteral("Approve") && button->isVisibleTo(&view)) button->click();
  settle();
  // The phone approves only after this side has, and the next poll sees both approvals and stores
  // the pairing.
  phonePublishes(true);
  nextPoll();
  ASSERT_TRUE(pairing_.load());
  settle();
  EXPECT_TRUE(tab.showsPairedSection());
  // Paired but not connected: the title has changed from "Pair phone", while the connected dot has
  // to wait for the handshake.
  EXPECT_EQ(indicator.look().title, "Phone");

  const auto mac = identity_.loadKey();
  ASSERT_TRUE(mac);
  // The phone combines its private key with the Mac's public key, and the Mac does the reverse, so
  // both reach the same channel key without sending it. The handshake succeeds only if the stored
  // pairing led to that key.
  const auto key = PairingCrypto::derive(phoneKeys_.privateKey, crypto::view(mac->publicKey));
  ASSERT_TRUE(key);
  // The phone is given settle() to call, so the server's side can move on while the handshake is
  // under way.
  testing_phone::TestPhone phone(server_.port(), [this] { settle(); });
  ASSERT_TRUE(phone.handshake(key->channelKey));
  // The phone may finish its handshake before the monitor has counted the connection, so the test
  // runs events until the count is 1 and only then checks the indicator and the status text.
  ASSERT_TRUE(testkit::pumpUntil([&] {
    settle();
    return monitor_.openConnections() == 1;
  }));
  EXPECT_EQ(indicator.look().form, IndicatorLook::Form::connectedDot);
  // The name the phone gives when it connects.
  EXPECT_EQ(indicator.toolTip(), QStringLiteral("Test iPhone is connected"));
  EXPECT_EQ(tab.statusText()->text(), QStringLiteral("Connected"));

  // The server's connection must see the phone go before the server does.
  phone.drop();
  EXPECT_TRUE(testkit::pumpUntil([&] {
    settle();
    return monitor_.openConnections() == 0;
  }));
}

}  // namespace
}  // namespace halyard

/*
 * Tests the account form together with the replaceable cloud and a real pairing session. The
 * cloud's factory records each address it is given and picks one of two in-process stores, so a
 * test can tell which account is in use and whether a swap took place.
 */
#include "halyard/onboarding/settings/rendezvous_account.h"

#include <gtest/gtest.h>

#include <fstream>

#include "devices_fixture.h"

namespace halyard {
namespace {

class RendezvousAccountTest : public ::testing::Test, protected DevicesFixture {
 protected:
  RendezvousSettings settings_{dir_.path() / "data", secrets_};
  std::vector<std::string> used_;
  // Every account gets the same in-process store; no account answers "no account".
  FakePeerCloud empty_;
  // The cloud's constructor calls this factory at once, and members are initialised in declaration
  // order, so settings_, used_ and empty_ have to stay above cloud_.
  RendezvousPeerCloud cloud_{settings_.load(), [this](const WebDavAccount& account) -> std::unique_ptr<PeerCloud> {
                               used_.push_back(account.collectionURL);
                               // The factory must hand over an object the cloud owns, but the
                               // stores belong to the fixture. This wrapper holds only a
                               // reference, so replacing it leaves the store and its records in
                               // place.
                               struct Forward final : PeerCloud {
                                 explicit Forward(PeerCloud& to) : to(to) {}
                                 CloudResult<CloudAccountStatus> accountStatus() override { return to.accountStatus(); }
                                 CloudResult<CloudRecord> fetch(const std::string& n) override { return to.fetch(n); }
                                 CloudResult<CloudRecord> save(const CloudRecord& r) override { return to.save(r); }
                                 common::Result<void, CloudError> remove(const std::string& n) override {
                                   return to.remove(n);
                                 }
                                 PeerCloud& to;
                               };
                               return std::make_unique<Forward>(account.collectionURL.empty() ? empty_ : records_);
                             }};
  // Built over cloud_ and not over records_, so the session follows an account swap.
  PairingCloud overAccount_{cloud_};
  PairingSession session_{{overAccount_, identity_, pairing_, clock_, main_, workers_, "studio"}};
};

TEST_F(RendezvousAccountTest, SavingAnAccountStoresItAndStartsAFreshAttempt) {
  // Makes the first attempt end for want of an account, so the later move to waiting can only come
  // from the save.
  empty_.setAccountStatus(CloudAccountStatus::noAccount);
  session_.start();
  pump();
  ASSERT_EQ(session_.phase().kind, PairingPhase::Kind::noICloud);
  EXPECT_EQ(RendezvousAccountForm::initial(settings_).collectionURL, "");

  const WebDavAccount account{"https://dav.example.com/bramble/", "ann", "s3cret"};
  EXPECT_EQ(RendezvousAccountForm::save(account, settings_, cloud_, session_), std::nullopt);
  pump();
  EXPECT_EQ(session_.phase().kind, PairingPhase::Kind::waitingForPeer);
  EXPECT_TRUE(records_.stored("peer-mac"));
  EXPECT_EQ(used_.back(), account.collectionURL);

  // The password can be loaded from the settings, yet the form gets it blank and the settings file
  // must not contain it.
  EXPECT_EQ(settings_.load().password, "s3cret");
  const auto shown = RendezvousAccountForm::initial(settings_);
  EXPECT_EQ(shown.collectionURL, account.collectionURL);
  EXPECT_EQ(shown.user, "ann");
  EXPECT_EQ(shown.password, "");
  std::ifstream file(dir_.path() / "data/rendezvous.json");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(RendezvousAccountTest, AnAddressThatIsNoWebAddressIsRefused) {
  empty_.setAccountStatus(CloudAccountStatus::noAccount);
  session_.start();
  pump();
  const std::pair<const char*, std::string_view> cases[] = {
      {"", RendezvousAccountForm::kNeedsAddress},
      {"dav.example.com", RendezvousAccountForm::kNeedsWebAddress},
      {"ftp://dav.example.com/", RendezvousAccountForm::kNeedsWebAddress},
  };
  for (const auto& [url, error] : cases) {
    EXPECT_EQ(RendezvousAccountForm::save({url, "ann", "pw"}, settings_, cloud_, session_), std::string(error));
  }
  pump();
  EXPECT_EQ(session_.phase().kind, PairingPhase::Kind::noICloud);
  EXPECT_EQ(settings_.load().collectionURL, "");
  // The one entry comes from building the cloud. A refused address must not reach the factory, so
  // the store in use is never replaced.
  EXPECT_EQ(used_.size(), 1u);
}

}  // namespace
}  // namespace halyard

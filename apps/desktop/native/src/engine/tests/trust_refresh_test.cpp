// Trust that a refresh takes away: waiting offers of a contact who is blocked or removed, and own
// devices removed from the account, against the local directory service.

#include "directory_fixture.hpp"
#include "engine/offer_decision.hpp"
#include "offer_decision_text.hpp"
#include "tarvo/core/util/transfer_id.hpp"

#include <set>

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;

namespace {

class TrustRefreshTest : public DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    std::tie(ann_, ann_account_) = signed_in("ann", "ann@example.org", "Ann");
  }

  core::OfferSummary summary(const std::string& sender, std::uint8_t id_byte) {
    core::OfferSummary s;
    s.root_name = "photos";
    s.peer = *net::EndpointId::parse(sender);
    s.transfer_id.fill(id_byte);
    s.total_bytes = 10;
    s.total_files = 1;
    return s;
  }
  std::string decide(const std::string& sender, std::uint8_t id_byte) {
    return decision_text(runtime().block_on(
        handle_incoming_offer(ann_.engine, *net::EndpointId::parse(sender), summary(sender, id_byte), room_)));
  }
  // An offer from an accepted contact, left waiting for Ann.
  void wait_for_answer(const std::string& sender, std::uint8_t id_byte) {
    deciding_.spawn(
        handle_incoming_offer(ann_.engine, *net::EndpointId::parse(sender), summary(sender, id_byte), room_));
    ASSERT_TRUE(eventually([&] { return waiting().contains(sender); }));
  }
  // The senders whose offers wait.
  std::set<std::string> waiting() const {
    std::set<std::string> senders;
    for (const auto& p : ann_.engine->approvals.list()) senders.insert(p.sender_device_id);
    return senders;
  }
  std::string joined() {
    auto r = runtime().block_on(deciding_.join_next());
    return r && r->ok() ? decision_text(**r) : "none";
  }
  void refresh() { runtime().block_on(ann_.engine->refresh()); }

  // The node always has a place for an offer that waits.
  struct Room final : core::OfferWaiting {
    bool wait_for_answer() override { return true; }
  } room_;
  TestEngine ann_;
  Account ann_account_;
  base::TaskSet<core::OfferDecision> deciding_{runtime().executor()};
};

}  // namespace

TEST_F(TrustRefreshTest, ARefreshThatEndsAContactWithdrawsTheirWaitingOffers) {
  for (const char* action : {"block", "remove"}) {
    SCOPED_TRACE(action);
    auto ben = account(fmt::format("ben-{}@example.org", action), "Ben");
    auto cat = account(fmt::format("cat-{}@example.org", action), "Cat");
    make_contacts(ben, ann_account_);
    make_contacts(cat, ann_account_);
    refresh();
    const auto& trusted = *ann_.engine->account.trusted();
    EXPECT_TRUE(trusted.contains(*net::EndpointId::parse(ben.device_id)));
    wait_for_answer(ben.device_id, 1);
    wait_for_answer(cat.device_id, 2);
    const auto id = core::transfer_id_hex(summary(ben.device_id, 1).transfer_id);

    EXPECT_EQ(contact_action(ann_account_, ben, action), 200u);
    refresh();
    // Ben's offer is gone and refused; Cat's still waits.
    ASSERT_EQ(waiting(), std::set<std::string>{cat.device_id});
    EXPECT_FALSE(trusted.contains(*net::EndpointId::parse(ben.device_id)));
    EXPECT_TRUE(trusted.contains(*net::EndpointId::parse(cat.device_id)));
    EXPECT_EQ(joined(), kNotAuthorized);
    EXPECT_FALSE(ann_.engine->approve_offer(id, true));
    EXPECT_FALSE(ann_.engine->settings.copy().auto_accept.contains(ben.user.id));

    ASSERT_TRUE(ann_.engine->approve_offer(core::transfer_id_hex(summary(cat.device_id, 2).transfer_id), false));
    EXPECT_EQ(joined(), R"("declined")");
  }
}

TEST_F(TrustRefreshTest, AnAnswerChecksTheSenderAgain) {
  auto ben = account("ben@example.org", "Ben");
  make_contacts(ben, ann_account_);
  refresh();
  wait_for_answer(ben.device_id, 1);
  // Signed out, nobody is known any more; the offer stays listed but cannot be let in.
  runtime().block_on(ann_.engine->logout(false));
  ASSERT_EQ(waiting(), std::set<std::string>{ben.device_id});
  EXPECT_FALSE(ann_.engine->approve_offer(core::transfer_id_hex(summary(ben.device_id, 1).transfer_id), true));
  EXPECT_EQ(joined(), kNotAuthorized);
  EXPECT_TRUE(waiting().empty());
  EXPECT_TRUE(Settings::load(ann_.engine->settings.path()).auto_accept.empty());
}

TEST_F(TrustRefreshTest, ADeviceRemovedFromTheAccountIsNoLongerTrusted) {
  auto laptop = account("ann@example.org", "Ann");
  refresh();
  ASSERT_TRUE(ann_.engine->account.copy().known_devices.contains(laptop.device_id));

  // As remove_device does: the directory forgets the device, then the account is read again.
  ASSERT_TRUE(runtime().block_on(ann_.engine->client->delete_device(laptop.device_id)).ok());
  runtime().block_on(refresh_me(ann_.engine));
  auto known = ann_.engine->account.copy().known_devices;
  EXPECT_FALSE(known.contains(laptop.device_id));
  EXPECT_TRUE(known.contains(ann_.engine->endpoint_id()));
  EXPECT_FALSE(ann_.engine->account.trusted()->contains(*net::EndpointId::parse(laptop.device_id)));
  EXPECT_EQ(decide(laptop.device_id, 1), kNotAuthorized);
}

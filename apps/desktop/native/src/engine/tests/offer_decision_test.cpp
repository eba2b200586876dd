// Who may send to this device, against the local directory service.

#include "engine/offer_decision.hpp"
#include "directory_fixture.hpp"
#include "engine/offer_handler.hpp"
#include "offer_decision_text.hpp"
#include "tarvo/desktop/engine/start_node.hpp"
#include "tarvo/desktop/engine/views.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;

namespace {

core::OfferSummary summary(const std::string& sender, std::uint8_t id_byte, std::uint64_t total_bytes = 1536) {
  core::OfferSummary s;
  s.root_name = "photos";
  s.peer = *net::EndpointId::parse(sender);
  s.transfer_id.fill(id_byte);
  s.total_bytes = total_bytes;
  s.total_files = 2;
  return s;
}

class OfferDecisionTest : public DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    std::tie(ann_, ann_account_) = signed_in("ann", "ann@example.org", "Ann");
    downloads_ = effective_download_dir(ann_.engine->settings.copy(), ann_.engine->downloads_dir);
  }

  std::string decide(const std::string& sender, std::uint8_t id_byte, std::uint64_t total_bytes = 1536) {
    return decision_text(runtime().block_on(handle_incoming_offer(ann_.engine, *net::EndpointId::parse(sender),
                                                         summary(sender, id_byte, total_bytes), waiting_)));
  }
  // A decision that may wait for the user: started on its own, joined later.
  void start(const std::string& sender, std::uint8_t id_byte) {
    deciding_.spawn(
        handle_incoming_offer(ann_.engine, *net::EndpointId::parse(sender), summary(sender, id_byte), waiting_));
  }
  std::string joined() {
    auto r = runtime().block_on(deciding_.join_next());
    return r && r->ok() ? decision_text(**r) : "none";
  }
  std::vector<OfferView> pending() const {
    return clone_offer_views(ann_.engine->approvals.list());
  }
  // Ben, an accepted contact, whose offer waits for Ann.
  Account ben_waiting() {
    auto ben = account("ben@example.org", "Ben");
    make_contacts(ben, ann_account_);
    refresh();
    start(ben.device_id, 1);
    EXPECT_TRUE(first_offer_shown());
    return ben;
  }
  std::vector<std::uint64_t> serials() const {
    std::vector<std::uint64_t> out;
    for (const auto& p : ann_.engine->approvals.list()) out.push_back(p.serial);
    return out;
  }
  bool pending_count_is(std::size_t n) const {
    return eventually([&] { return pending().size() == n; });
  }
  // The offer is listed first; its state, notice and drop window follow, the window last.
  bool first_offer_shown() const {
    return pending_count_is(1) && eventually([&] { return ann_.app->drop_windows().size() == 1; });
  }
  void refresh() { runtime().block_on(ann_.engine->refresh()); }

  // The node's places among the offers that wait for an answer.
  struct Waiting final : core::OfferWaiting {
    std::atomic<bool> room{true};
    bool wait_for_answer() override { return room; }
  } waiting_;
  TestEngine ann_;
  Account ann_account_;
  std::filesystem::path downloads_;
  base::TaskSet<core::OfferDecision> deciding_{runtime().executor()};
};

const std::string kDeclined = R"("declined")";

}  // namespace

TEST_F(OfferDecisionTest, OnlyOwnDevicesAndAcceptedContactsMaySend) {
  auto laptop = account("ann@example.org", "Ann");
  auto ben = account("ben@example.org", "Ben");
  auto cat = account("cat@example.org", "Cat");
  auto dan = account("dan@example.org", "Dan");
  auto eve = account("eve@example.org", "Eve");
  auto stranger = account("zed@example.org", "Zed");
  make_contacts(ben, ann_account_);
  make_contacts(cat, ann_account_);
  make_contacts(dan, ann_account_);
  refresh();
  // Once accepted, then blocked or removed: a refresh takes their devices' trust away.
  EXPECT_EQ(contact_action(ann_account_, cat, "block"), 200u);
  EXPECT_EQ(contact_action(ann_account_, dan, "remove"), 200u);
  EXPECT_EQ(http_->post("/api/contacts/request", {{"email", "ann@example.org"}, {"note", nullptr}}, eve.token).status, 200u);
  refresh();

  struct Case {
    const char* name;
    std::string device;
    std::string decision;  // "ask": waits for the user, who declines
  };
  const Case cases[] = {
      {"own device", laptop.device_id, "accept " + downloads_.string()},
      {"accepted contact", ben.device_id, "ask"},
      {"blocked contact", cat.device_id, kNotAuthorized},
      {"removed contact", dan.device_id, kNotAuthorized},
      {"pending contact", eve.device_id, kNotAuthorized},
      {"stranger", stranger.device_id, kNotAuthorized},
  };
  std::uint8_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.decision != "ask") {
      EXPECT_EQ(decide(c.device, id++), c.decision);
      EXPECT_TRUE(pending().empty());
      continue;
    }
    start(c.device, id++);
    ASSERT_TRUE(pending_count_is(1));
    EXPECT_TRUE(ann_.engine->approve_offer(pending()[0].id, false));
    EXPECT_EQ(joined(), kDeclined);
    EXPECT_TRUE(ann_.engine->settings.copy().auto_accept.empty());
  }
  // Refused senders were asked about once each and then remembered as refused.
  auto attempts = ann_.engine->account.copy().resolve_attempts.size();
  EXPECT_EQ(attempts, 4u);
}

TEST_F(OfferDecisionTest, UnknownSendersAreResolvedOnceAndRefusalsAreRemembered) {
  auto laptop = account("ann@example.org", "Ann");
  auto ben = account("ben@example.org", "Ben");
  auto zed = account("zed@example.org", "Zed");
  make_contacts(ben, ann_account_);
  // A folder for the own account's user id is not used for own devices.
  ann_.engine->settings.change(
      [&](Settings& s) { s.contact_folders[ann_account_.user.id] = "/elsewhere"; });

  EXPECT_EQ(decide(laptop.device_id, 1), "accept " + downloads_.string());
  start(ben.device_id, 2);
  ASSERT_TRUE(pending_count_is(1));
  EXPECT_EQ(pending()[0].peer_name, "Ben");
  EXPECT_TRUE(ann_.engine->approve_offer(pending()[0].id, false));
  EXPECT_EQ(joined(), kDeclined);
  auto known = ann_.engine->account.copy().known_devices;
  EXPECT_EQ(known[laptop.device_id], (KnownDevice{ann_account_.user.id, "Ann", "pc", true}));
  EXPECT_EQ(known[ben.device_id], (KnownDevice{ben.user.id, "Ben", "pc", false}));

  // A stranger is refused, and not asked about again within the retry time, even once the
  // directory would vouch for him.
  EXPECT_EQ(decide(zed.device_id, 3), kNotAuthorized);
  make_contacts(zed, ann_account_);
  EXPECT_EQ(decide(zed.device_id, 4), kNotAuthorized);
  // Once the retry time has passed, he is asked about again.
  ann_.engine->account.note_refused(zed.device_id,
                                    base::Clock::now() - 2 * ann_.engine->timings.resolve_retry);
  start(zed.device_id, 5);
  ASSERT_TRUE(pending_count_is(1));
  EXPECT_TRUE(ann_.engine->approve_offer(pending()[0].id, false));
  EXPECT_EQ(joined(), kDeclined);

  // Signed out, an unknown sender is refused without a question; a known one is still decided.
  runtime().block_on(ann_.engine->logout(false));
  ASSERT_TRUE(
      ann_.engine->account.learn_device(ann_.engine->account.session(), laptop.device_id,
                                        KnownDevice{ann_account_.user.id, "Ann", "pc", true}));
  EXPECT_EQ(decide(ben.device_id, 6), kNotAuthorized);
  EXPECT_FALSE(ann_.engine->account.copy().resolve_attempts.contains(ben.device_id));
  EXPECT_EQ(decide(laptop.device_id, 7), "accept " + downloads_.string());
}

// The node may ask about a sender before its offer has come whole: the answer is the decision's
// own first step, and what it learnt holds for the decision that follows.
TEST_F(OfferDecisionTest, TheNodeMayAskAboutASenderBeforeItsOffer) {
  auto laptop = account("ann@example.org", "Ann");
  auto ben = account("ben@example.org", "Ben");
  auto zed = account("zed@example.org", "Zed");
  make_contacts(ben, ann_account_);
  EngineOfferHandler handler(ann_.engine);
  auto admits = [&](const std::string& device) {
    return runtime().block_on(handler.admits(*net::EndpointId::parse(device)));
  };
  EXPECT_TRUE(admits(laptop.device_id));
  EXPECT_TRUE(admits(ben.device_id));
  EXPECT_FALSE(admits(zed.device_id));
  // Vouched for, so trusted now; the stranger is not asked about again within the retry time.
  EXPECT_TRUE(ann_.engine->account.trusted()->contains(*net::EndpointId::parse(ben.device_id)));
  make_contacts(zed, ann_account_);
  EXPECT_EQ(decide(zed.device_id, 1), kNotAuthorized);
  EXPECT_EQ(decide(laptop.device_id, 2), "accept " + downloads_.string());
  EXPECT_EQ(ann_.engine->account.copy().resolve_attempts.size(), 1u);
}

namespace {

// Ann's node started, with a second device of her own (the laptop) that the directory lists; a
// refresh has brought the directory's limits. A later one (the start's own refresh, presence
// events) brings the same, so nothing the test arranged by hand is overwritten.
class OfferLimitsTest : public OfferDecisionTest {
 protected:
  void start_with_laptop() {
    laptop_ = account("ann@example.org", "Ann").device_id;
    ASSERT_TRUE(runtime().block_on(start_node(ann_.engine)).ok());
    refresh();
    ASSERT_TRUE(ann_.engine->account.copy().known_devices.contains(laptop_));
  }
  // A transfer with another peer in the node's registry, in this status.
  void running(std::uint8_t id_byte, core::TransferStatus status) {
    core::TransferId id;
    id.fill(id_byte);
    core::registry_get_or_insert(ann_.engine->node()->state()->transfers, id, core::Direction::receive,
                                 other_peer_, "old", std::nullopt)
        .transfer->set_status(std::move(status));
  }
  std::string accepted() const { return "accept " + downloads_.string(); }

  std::string laptop_;
  net::EndpointId other_peer_ = *net::EndpointId::parse(new_device_id());
};

// The directory limits Ann to one transfer at a time, of 1000 bytes at most.
class LimitedOfferTest : public OfferLimitsTest {
 protected:
  void SetUp() override {
    limits_.max_concurrent_transfers = 1;
    limits_.max_transfer_bytes = 1000;
    OfferLimitsTest::SetUp();
    start_with_laptop();
  }
};

}  // namespace

TEST_F(LimitedOfferTest, LimitsCountOtherTransfersOnly) {
  ASSERT_EQ(ann_.engine->account.copy().me->limits.max_transfer_bytes, 1000u);
  EXPECT_EQ(decide(laptop_, 1, 1000), accepted());
  EXPECT_EQ(decide(laptop_, 1, 1001), R"("too_large")");
  running(9, core::TransferStatus::waiting_for_peer("offline"));
  EXPECT_EQ(decide(laptop_, 1, 10), accepted());
  running(8, core::TransferStatus::active());
  EXPECT_EQ(decide(laptop_, 1, 10), R"("busy")");
  // The offered transfer's own record is a resume, not one more transfer.
  EXPECT_EQ(decide(laptop_, 8, 10), accepted());
}

TEST_F(OfferLimitsTest, NoLimitsFromTheDirectoryMeanNone) {
  ASSERT_NO_FATAL_FAILURE(start_with_laptop());
  ASSERT_EQ(ann_.engine->account.copy().me->limits.max_concurrent_transfers, 0u);
  running(8, core::TransferStatus::active());
  EXPECT_EQ(decide(laptop_, 1, 1ull << 40), accepted());
}

TEST_F(OfferDecisionTest, AnApprovalAcceptsAndLetsTheContactSendWithoutAsking) {
  auto ben = account("ben@example.org", "Ben");
  make_contacts(ben, ann_account_);
  refresh();
  ann_.engine->settings.change(
      [&](Settings& s) { s.contact_folders[ben.user.id] = "/srv/from-ben"; });

  start(ben.device_id, 1);
  ASSERT_TRUE(first_offer_shown());
  auto offer = pending()[0];
  EXPECT_EQ(offer.id, "01010101010101010101010101010101");
  EXPECT_EQ(offer.peer_user_id, ben.user.id);
  EXPECT_EQ(offer.peer_device, "pc");
  EXPECT_EQ(offer.total_bytes, 1536u);
  EXPECT_EQ(offer.total_files, 2u);
  ASSERT_EQ(ann_.app->notices().size(), 1u);
  EXPECT_EQ(ann_.app->notices()[0].title, "Incoming files");
  EXPECT_EQ(ann_.app->notices()[0].body, "Ben wants to send you photos (1.50 KiB)");
  ASSERT_EQ(ann_.app->drop_windows().size(), 1u);
  EXPECT_EQ(ann_.app->drop_windows()[0].target_key, "contact:" + ben.user.id);
  EXPECT_EQ(ann_.app->drop_windows()[0].title, "Ben");
  EXPECT_TRUE(ann_.app->drop_windows()[0].focus);
  auto states = ann_.app->payloads("tarvo://state");
  ASSERT_FALSE(states.empty());
  EXPECT_NE(states.back().find(R"("approvals":[{"id":"01010101)"), std::string::npos);

  // The folder was fixed when the offer came.
  ann_.engine->settings.change([&](Settings& s) { s.contact_folders[ben.user.id] = "/srv/moved"; });
  EXPECT_TRUE(ann_.engine->approve_offer(offer.id, true));
  EXPECT_FALSE(ann_.engine->approve_offer(offer.id, true));
  EXPECT_EQ(joined(), "accept /srv/from-ben");
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(Settings::load(ann_.engine->settings.path()).auto_accept.contains(ben.user.id));

  // The next offer starts at once, without a notice or a window.
  EXPECT_EQ(decide(ben.device_id, 2), "accept /srv/moved");
  EXPECT_EQ(ann_.app->notices().size(), 1u);
  EXPECT_EQ(ann_.app->drop_windows().size(), 1u);

  // An id that waits for nothing: false, and nothing is emitted.
  const auto emitted = ann_.app->emitted().size();
  EXPECT_FALSE(ann_.engine->approve_offer("ffffffffffffffffffffffffffffffff", true));
  EXPECT_EQ(ann_.app->emitted().size(), emitted);

  // set_auto_accept saves and emits even when nothing changes.
  ann_.engine->set_auto_accept(ben.user.id, true);
  ann_.engine->set_auto_accept("nobody", false);
  EXPECT_EQ(ann_.app->emitted().size(), emitted + 2);
  ann_.engine->set_auto_accept(ben.user.id, false);
  EXPECT_FALSE(Settings::load(ann_.engine->settings.path()).auto_accept.contains(ben.user.id));
}

TEST_F(OfferDecisionTest, ANewerOfferSurvivesTheOlderOnesWithdrawal) {
  auto ben = ben_waiting();
  ASSERT_EQ(serials().size(), 1u);
  const auto older = serials().at(0);
  start(ben.device_id, 1);
  // The older wait declines at once; its end leaves the newer record listed.
  EXPECT_EQ(joined(), kDeclined);
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_NE(serials().at(0), older);
  EXPECT_TRUE(ann_.engine->approve_offer(pending()[0].id, true));
  EXPECT_EQ(joined(), "accept " + downloads_.string());
}

// With no place left among the offers that wait for an answer, an offer that would wait is busy
// and shows nothing; one that needs no answer is accepted all the same.
TEST_F(OfferDecisionTest, WithNoWaitingPlaceLeftOnlyOffersThatNeedNoAnswerPass) {
  auto laptop = account("ann@example.org", "Ann");
  auto ben = account("ben@example.org", "Ben");
  make_contacts(ben, ann_account_);
  refresh();
  waiting_.room = false;
  EXPECT_EQ(decide(ben.device_id, 1), R"("busy")");
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(ann_.app->drop_windows().empty());
  EXPECT_EQ(decide(laptop.device_id, 2), "accept " + downloads_.string());
}

TEST_F(OfferDecisionTest, ASenderThatLeavesTakesItsOfferAway) {
  ben_waiting();
  ASSERT_EQ(pending().size(), 1u);
  const auto emitted = ann_.app->payloads("tarvo://state").size();
  // The receive side drops the decision when the sender's connection closes first.
  deciding_.abort_all();
  EXPECT_EQ(joined(), "none");
  EXPECT_TRUE(pending().empty());
  auto states = ann_.app->payloads("tarvo://state");
  ASSERT_EQ(states.size(), emitted + 1);
  EXPECT_NE(states.back().find(R"("approvals":[])"), std::string::npos);
}

TEST_F(OfferDecisionTest, AnApprovedContactsFilesArrive) {
  ASSERT_TRUE(runtime().block_on(start_node(ann_.engine)).ok());
  auto ben_key = net::SecretKey::generate();
  auto ben = account("ben@example.org", "Ben", ben_key.public_key().to_string());
  make_contacts(ben, ann_account_);
  refresh();

  auto [tx, rx] = base::make_channel<core::Event>(core::kEventChannelCapacity);
  auto sender = plain_node(ben_key, tx);
  ASSERT_TRUE(sender);
  write_text(dir_ / "from-ben/note.txt", "hello ann");
  auto sent = runtime().block_on(sender->send(loopback_addr(*ann_.engine->node()), {dir_ / "from-ben"}));
  ASSERT_TRUE(sent.ok()) << sent.error().chain();

  ASSERT_TRUE(pending_count_is(1));
  EXPECT_EQ(pending()[0].root_name, "from-ben");
  EXPECT_TRUE(ann_.engine->approve_offer(pending()[0].id, true));
  EXPECT_TRUE(eventually([&] { return fs::exists(downloads_ / "from-ben/note.txt"); }));
  EXPECT_TRUE(eventually([&] { return read_text(downloads_ / "from-ben/note.txt") == "hello ann"; }));
  runtime().block_on(sender->shutdown());
}

// The presence link and the reactions to the directory's pushes, against the local service.

#include "tarvo/desktop/engine/directory_events.hpp"
#include "directory_fixture.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/core/directory/presence_socket.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
namespace ev = tarvo::core::directory_event;

namespace {

class DirectoryEventsTest : public DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    std::tie(ann_, ann_account_) = signed_in("ann", "ann@example.org", "Ann");
    ben_ = account("ben@example.org", "Ben");
    make_contacts(ben_, ann_account_);
    runtime().block_on(ann_.engine->refresh());
  }
  void TearDown() override {
    // The test's own sockets and the engine's link stop first.
    for (auto& stop : stops_) stop.cancel();
    runtime().block_on(sockets_.join_all());
    runtime().block_on(ann_.engine->logout(false));
    DirectoryFixture::TearDown();
  }

  // A presence socket of another device, so that it counts as online.
  void connect(const Account& a) {
    auto client = *core::DirectoryClient::create(service_->base_url(), a.token);
    auto [tx, rx] = base::make_channel<core::DirectoryEvent>(kDirectoryEventCapacity);
    base::CancellationToken stop;
    core::spawn_presence_socket(sockets_, client, std::move(tx), stop);
    stops_.push_back(stop);
    receivers_.push_back(std::move(rx));
  }
  void react(core::DirectoryEvent event) {
    runtime().block_on(
        handle_directory_event(ann_.engine, std::move(event), ann_.engine->account.session()));
  }
  AppState state() const { return snapshot(*ann_.engine); }

  TestEngine ann_;
  Account ann_account_, ben_;
  base::TaskSet<void> sockets_{runtime().executor(), "the test"};
  std::vector<base::CancellationToken> stops_;
  std::vector<base::Receiver<core::DirectoryEvent>> receivers_;
};

}  // namespace

TEST_F(DirectoryEventsTest, TheLinkFollowsTheDirectorysPushes) {
  restart_directory_socket(ann_.engine);
  ASSERT_TRUE(eventually([&] { return state().directory_online; }));

  // A contact's device comes online: its record says so.
  connect(ben_);
  ASSERT_TRUE(eventually([&] {
    auto s = state();
    return !s.contacts.empty() && !s.contacts[0].devices.empty() && s.contacts[0].devices[0].online;
  }));
  EXPECT_TRUE(state().contacts[0].devices[0].last_seen.has_value());

  // A contact request notifies and lists the request.
  auto eve = account("eve@example.org", "Eve");
  EXPECT_EQ(http_->post("/api/contacts/request", {{"email", "ann@example.org"}, {"note", "hi"}}, eve.token).status, 200u);
  ASSERT_TRUE(eventually([&] { return state().requests_in.size() == 1; }));
  auto notices = ann_.app->notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().title, "Contact request");
  EXPECT_EQ(notices.back().body, "Eve wants to send you files: hi");

  // A knock reaches the windows, notifications or not.
  ann_.engine->settings.change([](Settings& s) { s.notifications = false; });
  auto ben_client = *core::DirectoryClient::create(service_->base_url(), ben_.token);
  ASSERT_TRUE(runtime().block_on(ben_client->knock(ann_.engine->endpoint_id(), "photos", 42)).ok());
  ASSERT_TRUE(eventually([&] { return !ann_.app->payloads("tarvo://knock").empty(); }));
  EXPECT_EQ(ann_.app->payloads("tarvo://knock")[0],
            fmt::format(R"({{"from":"{}","root_name":"photos","total_bytes":42}})", ben_.user.id));

  // Sign-out stops the link.
  auto link = ann_.engine->presence.current();
  ASSERT_TRUE(link);
  runtime().block_on(ann_.engine->logout(false));
  EXPECT_TRUE(link->is_cancelled());
  EXPECT_FALSE(ann_.engine->presence.current());
  EXPECT_FALSE(state().directory_online);
}

TEST_F(DirectoryEventsTest, PresenceUpdatesEveryRecordOfTheDeviceAndLearnsOfUnknownOnes) {
  // Ann's own device also appears as a contact device here, as a directory might send it.
  auto contacts = ann_.engine->account.copy().contacts;
  contacts[0].devices.push_back(ann_.engine->account.copy().me->devices[0]);
  ASSERT_TRUE(
      ann_.engine->account.take_contacts(ann_.engine->account.session(), std::move(contacts)));
  react(ev::Presence{ann_account_.user.id, ann_.engine->endpoint_id(), false});
  auto d = ann_.engine->account.copy();
  EXPECT_FALSE(d.me->devices[0].online);
  ASSERT_TRUE(d.me->devices[0].last_seen.has_value());
  EXPECT_EQ(d.contacts[0].devices.back().last_seen, d.me->devices[0].last_seen);

  // A device the engine does not know yet: the contacts are fetched first, then updated.
  auto cat = account("cat@example.org", "Cat");
  make_contacts(cat, ann_account_);
  const auto states = ann_.app->payloads("tarvo://state").size();
  react(ev::Presence{cat.user.id, cat.device_id, true});
  auto s = state();
  ASSERT_EQ(s.contacts.size(), 2u);
  EXPECT_TRUE(s.contacts[1].devices[0].online);
  // One state from the contacts refresh, one from the presence.
  EXPECT_EQ(ann_.app->payloads("tarvo://state").size(), states + 2);

  // Connected and Disconnected set the flag; a notice notifies.
  react(ev::Connected{});
  EXPECT_TRUE(state().directory_online);
  react(ev::Disconnected{});
  EXPECT_FALSE(state().directory_online);
  react(ev::Notice{"<i>maintenance</i> at 5"});
  EXPECT_EQ(ann_.app->notices().back().title, "Tarvo");
  EXPECT_EQ(ann_.app->notices().back().body, "<i>maintenance</i> at 5");
}

TEST_F(DirectoryEventsTest, AnEndedSessionsEventsAreDropped) {
  auto [tx, rx] = base::make_channel<core::DirectoryEvent>(kDirectoryEventCapacity);
  const auto session = ann_.engine->account.session();
  runtime().block_on(ann_.engine->logout(false));
  const auto emitted = ann_.app->emitted().size();
  // What the old socket had buffered: none of it may set the state of the signed-out program.
  ASSERT_EQ(tx.try_send(ev::Connected{}), base::TrySend::sent);
  ASSERT_EQ(tx.try_send(ev::Presence{ben_.user.id, ben_.device_id, true}), base::TrySend::sent);
  ASSERT_EQ(tx.try_send(ev::Notice{"old"}), base::TrySend::sent);
  tx.reset();
  runtime().block_on(run_directory_events(ann_.engine, std::move(rx), session));
  EXPECT_FALSE(state().directory_online);
  EXPECT_TRUE(state().contacts.empty());
  EXPECT_EQ(ann_.app->emitted().size(), emitted);
  EXPECT_TRUE(ann_.app->notices().empty());
}

TEST_F(DirectoryEventsTest, APeerComingOnlineWakesItsWaitingTransfer) {
  // A node whose transfers would wait an hour between attempts.
  auto [tx, rx] = base::make_channel<core::Event>(core::kEventChannelCapacity);
  core::TransferTimings timings;
  timings.backoff = [](std::uint32_t) -> base::Clock::duration { return std::chrono::hours(1); };
  auto node = plain_node(net::SecretKey::generate(), tx, timings);
  ASSERT_TRUE(node);
  ann_.engine->set_node(std::move(node));

  write_text(dir_ / "file.txt", "x");
  net::PeerAddr nowhere{*net::EndpointId::parse(ben_.device_id), {}};
  ASSERT_TRUE(runtime().block_on(ann_.engine->node()->send(nowhere, {dir_ / "file.txt"})).ok());
  // Each failed attempt is logged with its number.
  auto attempt_failed = [&](int n) {
    const auto text = fmt::format("connect attempt {} failed", n);
    return runtime().block_on([&]() -> base::Task<bool> {
      for (;;) {
        auto got = co_await base::race(rx.recv(), base::sleep(10s));
        if (got.index() == 1 || !std::get<0>(got)) co_return false;
        auto* log = std::get_if<core::Event::Log>(&std::get<0>(got)->kind);
        if (log && log->message.starts_with(text)) co_return true;
      }
    }());
  };
  ASSERT_TRUE(attempt_failed(1));
  // Going offline wakes nothing; coming online starts the next attempt at once.
  react(ev::Presence{ben_.user.id, ben_.device_id, false});
  react(ev::Presence{ben_.user.id, ben_.device_id, true});
  EXPECT_TRUE(attempt_failed(2));
}

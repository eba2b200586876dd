// The event pump: what each engine event makes the engine do, in what order, and the reports.

#include "tarvo/desktop/engine/event_pump.hpp"
#include "directory_fixture.hpp"
#include "tarvo/base/hex.hpp"
#include "tarvo/core/testing/scripted_server.hpp"
#include "tarvo/desktop/engine/views.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using core::Direction;
using core::Event;
using core::TransferStatus;

namespace {

// Builds a finished-looking snapshot: total_bytes and bytes_done are both set to bytes, it has one
// file of one done, and started_at is fixed at 1700000000, which the report test later expects
// back in the request body.
core::TransferSnapshot snapshot(std::string id, Direction direction, std::string peer, TransferStatus status,
                                std::uint64_t bytes = 0, std::string root_name = "photos") {
  core::TransferSnapshot s;
  s.id = std::move(id);
  s.direction = direction;
  s.peer = std::move(peer);
  s.root_name = std::move(root_name);
  s.total_bytes = s.bytes_done = bytes;
  s.total_files = s.files_done = 1;
  s.status = std::move(status);
  s.started_at = 1700000000;
  return s;
}

// Gives 32 copies of one character, so a hex digit makes an id that transfer_id_bytes decodes into
// 16 bytes.
std::string transfer_id(char c) { return std::string(32, c); }
core::TransferId transfer_id_bytes(char c) {
  core::TransferId id{};
  auto bytes = *base::hex_decode(transfer_id(c));
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

class EventPumpTest : public DirectoryFixture {
 protected:
  // tray_debounce is zeroed so that each handled event updates the tray at once, which is why
  // "tray" appears in every expected sequence.
  void SetUp() override {
    DirectoryFixture::SetUp();
    Timings timings;
    timings.tray_debounce = {};
    std::tie(ann_, ann_account_) = signed_in("ann", "ann@example.org", "Ann", timings);
    ben_ = account("ben@example.org", "Ben");
    make_contacts(ben_, ann_account_);
    // A second account under Ann's address is another device of hers, which the notices name
    // "You".
    laptop_ = account("ann@example.org", "Ann");
    // The refresh runs before the pump starts, so Ben's device already resolves to the name "Ben"
    // for the first event.
    runtime().block_on(ann_.engine->refresh());
    pump_.spawn(run_event_pump(ann_.engine, std::move(ann_.events)));
  }

  // Sends the event and waits until the pump has handled it: what the handling added to the
  // shell's sequence.
  std::vector<std::string> pump(Event event) {
    const auto before = ann_.app->sequence().size();
    const auto done = handled() + 1;
    runtime().block_on(ann_.engine->events_tx.send(std::move(event)));
    EXPECT_TRUE(eventually([&] { return handled() == done; }));
    auto all = ann_.app->sequence();
    // Only the entries appended while this event was handled are returned.
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  std::size_t handled() const {
    return ann_.app->payloads("tarvo://state").size() + ann_.app->payloads("tarvo://transfers").size();
  }
  // Reads the directory's usage counters for Ann's account, where the reports land.
  core::Usage usage() {
    auto j = http_->get("/api/me", ann_account_.token).json()["usage"];
    return {j["month"], j["relay_bytes_used"], j["transfers"], j["bytes_total"]};
  }

  TestEngine ann_;
  Account ann_account_, ben_, laptop_;
  base::TaskSet<void> pump_{runtime().executor()};
};

}  // namespace

TEST_F(EventPumpTest, EachEventNotifiesFirstThenTellsTheWindows) {
  // The ending shared by most events: the raw event, then the tray, then the state.
  const std::vector<std::string> tail_state = {"emit tarvo://event", "tray", "emit tarvo://state"};
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // An id the directory does not know, so the notice shows its first 8 characters followed by an
  // ellipsis.
  const auto stranger = new_device_id();
  auto offer = [&](const std::string& peer, bool accepted) {
    // 1024 bytes is shown in the notice body as "1 KiB".
    return Event{Event::IncomingOffer{transfer_id('a'), peer, "photos", 1024, 3, accepted, std::nullopt}};
  };
  struct Case {
    const char* name;
    Event event;
    std::vector<std::string> sequence;
    std::string body;  // of the notification, when there is one
  };
  // The cases run in order on one engine. The name that looks like markup goes into the body
  // unchanged, while cancelled, declined, progress and log events raise no notification.
  const Case cases[] = {
      {"received, with a name that looks like markup",
       {Event::TransferCompleted{snapshot(transfer_id('1'), Direction::receive, ben_.device_id, TransferStatus::completed(),
                                          0, "<b>photos</b> & co")}},
       with({"notify Received"}, tail_state), "<b>photos</b> & co from Ben"},
      {"sent to an own device",
       {Event::TransferCompleted{snapshot(transfer_id('2'), Direction::send, laptop_.device_id, TransferStatus::completed())}},
       with({"notify Sent"}, tail_state), "photos to You"},
      {"failed",
       {Event::TransferFailed{snapshot(transfer_id('3'), Direction::send, ben_.device_id, TransferStatus::failed("disk full"))}},
       with({"notify Transfer failed"}, tail_state), "photos: disk full"},
      {"failed without a reason of its own",
       {Event::TransferFailed{snapshot(transfer_id('4'), Direction::send, ben_.device_id, TransferStatus::active())}},
       with({"notify Transfer failed"}, tail_state), "photos: failed"},
      {"cancelled",
       {Event::TransferFailed{snapshot(transfer_id('5'), Direction::send, ben_.device_id, TransferStatus::cancelled())}},
       tail_state, ""},
      {"offer accepted from a contact", offer(ben_.device_id, true),
       with({"notify Incoming files", "drop contact:" + ben_.user.id}, tail_state), "Ben is sending photos (1 KiB)"},
      {"offer accepted from an unknown device", offer(stranger, true), with({"notify Incoming files"}, tail_state),
       stranger.substr(0, 8) + "… is sending photos (1 KiB)"},
      {"offer declined", offer(ben_.device_id, false), tail_state, ""},
      {"progress",
       {Event::TransferProgress{snapshot(transfer_id('6'), Direction::send, ben_.device_id, TransferStatus::active())}},
       {"emit tarvo://event", "tray", "emit tarvo://transfers"}, ""},
      {"log", {Event::Log{"info", "hello"}}, tail_state, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto notices = ann_.app->notices().size();
    EXPECT_EQ(pump(c.event), c.sequence);
    EXPECT_EQ(ann_.app->payloads("tarvo://event").back(), payload_text(core::event_to_json(c.event)));
    // An empty body means the case expects no new notification.
    if (c.body.empty()) {
      EXPECT_EQ(ann_.app->notices().size(), notices);
    } else {
      ASSERT_EQ(ann_.app->notices().size(), notices + 1);
      EXPECT_EQ(ann_.app->notices().back().body, c.body);
    }
  }
  EXPECT_EQ(ann_.app->payloads("tarvo://transfers").back(), "[]");
  // The window opened by the accepted offer from Ben carries his name and does not take focus.
  auto window = ann_.app->drop_windows().at(0);
  EXPECT_EQ(window.title, "Ben");
  EXPECT_FALSE(window.focus);

  // With notifications off, everything but the notification still happens.
  ann_.engine->settings.change([](Settings& s) { s.notifications = false; });
  // The same completion now yields only the shared ending, without "notify".
  EXPECT_EQ(pump({Event::TransferCompleted{snapshot(transfer_id('7'), Direction::send, ben_.device_id,
                                                    TransferStatus::completed())}}),
            tail_state);
}

TEST_F(EventPumpTest, EachOutcomeIsReportedOnceWhileSignedIn) {
  // A node of its own, so that no presence link runs beside the reports.
  auto [tx, rx] = base::make_channel<core::Event>(core::kEventChannelCapacity);
  auto node = plain_node(net::SecretKey::generate(), tx);
  ASSERT_TRUE(node);
  ann_.engine->set_node(std::move(node));
  auto& registry = ann_.engine->node()->state()->transfers;
  auto peer = *net::EndpointId::parse(ben_.device_id);
  // Transfers '1' to '4' are put in the registry and concluded, so registry_clear_finished later
  // removes all four.
  for (char c : {'1', '2', '3', '4'}) {
    ASSERT_TRUE(core::registry_get_or_insert(registry, transfer_id_bytes(c), Direction::send, peer,
                                             "photos", std::nullopt)
                    .transfer->conclude(TransferStatus::completed()));
  }
  // A completed status becomes TransferCompleted. Every other status, cancelled included, becomes
  // TransferFailed.
  auto ended = [&](char c, TransferStatus status, std::uint64_t bytes) {
    auto s = snapshot(transfer_id(c), Direction::send, ben_.device_id, std::move(status), bytes);
    if (s.status.kind == TransferStatus::Kind::completed) return Event{Event::TransferCompleted{std::move(s)}};
    return Event{Event::TransferFailed{std::move(s)}};
  };
  // The byte counts tell which reports arrived.
  pump(ended('1', TransferStatus::completed(), 1));
  pump(ended('1', TransferStatus::completed(), 1));
  pump(ended('2', TransferStatus::failed("a"), 10));
  pump(ended('2', TransferStatus::failed("a"), 10));
  pump(ended('2', TransferStatus::failed("b"), 100));
  pump(ended('2', TransferStatus::completed(), 1000));
  pump(ended('3', TransferStatus::cancelled(), 10000));
  // Reports run as engine tasks, so usage is read only once they have all finished.
  ASSERT_TRUE(eventually([&] { return ann_.engine->tasks.empty(); }));
  auto u = usage();
  EXPECT_EQ(u.transfers, 5u);
  EXPECT_EQ(u.bytes_total, 11111u);

  // Keys of cleared transfers are forgotten; the others stay.
  core::registry_clear_finished(registry);
  // '4' goes back into the registry, so its key survives, while the keys of '1' to '3' are
  // forgotten.
  core::registry_get_or_insert(registry, transfer_id_bytes('4'), Direction::send, peer, "photos", std::nullopt);
  pump(ended('4', TransferStatus::completed(), 100000));
  EXPECT_EQ(ann_.engine->reported.keys(),
            (std::unordered_set<std::string>{transfer_id('4') + ":Completed"}));

  // Signed out: nothing is reported or remembered.
  runtime().block_on(ann_.engine->logout(false));
  // Expecting 111111 (11111 + 100000) rather than 1111111 shows that this late failure is not
  // reported after logout.
  pump(ended('4', TransferStatus::failed("late"), 1000000));
  EXPECT_EQ(ann_.engine->reported.keys().size(), 1u);
  ASSERT_TRUE(eventually([&] { return ann_.engine->tasks.empty(); }));
  EXPECT_EQ(usage().bytes_total, 111111u);
}

TEST_F(EventPumpTest, ANewAddressIsPublishedWhileSignedIn) {
  net::PeerAddr addr{*net::EndpointId::parse(ann_.engine->endpoint_id()),
                     {net::IpAddr(boost::asio::ip::make_address("192.0.2.7"), 4433)}};
  pump({Event::AddrChanged{addr}});
  EXPECT_TRUE(eventually([&] {
    auto me = http_->get("/api/me", ann_account_.token).json();
    for (const auto& d : me["devices"])
      if (d["id"] == ann_.engine->endpoint_id() && d["addr"].dump().find("192.0.2.7") != std::string::npos) return true;
    return false;
  }));
}

TEST(EventPumpReports, AHangingReportHoldsNothingBackAndCarriesTheDirectorysFields) {
  TempDir dir;
  // With hang set, the server takes the request but never answers. The settings point the engine
  // at it with token "t".
  core::testing::ScriptedServer server("", /*hang=*/true);
  write_text(dir / "data/settings.json", fmt::format(R"({{"api_base":"{}","token":"t"}})", server.base()));
  auto t = make_engine(dir / "data");
  ASSERT_TRUE(t.engine);
  base::TaskSet<void> pump(runtime().executor());
  pump.spawn(run_event_pump(t.engine, std::move(t.events)));

  auto s = snapshot(transfer_id('c'), Direction::receive, new_device_id(), TransferStatus::cancelled(), 5);
  s.relayed_bytes = 2;
  runtime().block_on(t.engine->events_tx.send(Event{Event::TransferFailed{s}}));
  // Waits until the cancelled receive transfer's report has reached the server.
  ASSERT_TRUE(eventually([&] { return server.request().has_value(); }));
  // The report never gets an answer, and the next event is handled all the same.
  runtime().block_on(t.engine->events_tx.send(Event{Event::Log{"info", "next"}}));
  // One state payload per event: the second one proves the Log event was handled while the report
  // still hangs.
  EXPECT_TRUE(eventually([&] { return t.app->payloads("tarvo://state").size() == 2; }));

  auto request = *server.request();
  EXPECT_EQ(request.method(), boost::beast::http::verb::post);
  EXPECT_EQ(request.target(), "/api/transfers/report");
  // ordered_json keeps the keys in request order, so the comparison below also checks the field
  // order.
  auto body = nlohmann::ordered_json::parse(request.body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"transfer_id", "direction", "peer_device", "bytes", "relayed_bytes",
                                            "files", "status", "started_at", "finished_at", "root_name"}));
  EXPECT_EQ(body["direction"], "receive");
  EXPECT_EQ(body["status"], "cancelled");
  EXPECT_EQ(body["peer_device"], s.peer);
  EXPECT_EQ(body["bytes"], 5);
  EXPECT_EQ(body["relayed_bytes"], 2);
  EXPECT_EQ(body["started_at"], 1700000000);
  // finished_at is only required to fall within the last minute.
  EXPECT_GE(body["finished_at"].get<std::uint64_t>(), core::unix_now_seconds() - 60);
  runtime().block_on(t.engine->shutdown());
}

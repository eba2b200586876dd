#include "transfer/recv/receive_endings.hpp"
#include "transfer/send/send_stall.hpp"
#include "transfer/state/path_watch.hpp"
#include "transfer/state/progress_task.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/wake_signal.hpp"
#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

using namespace tarvo;
using namespace tarvo::core;
using namespace std::chrono_literals;

namespace {

base::Runtime& rt() {
  static base::Runtime r(2);
  return r;
}

// The owner of the tasks that the tests spawn.
base::TaskSet<void>& tasks() {
  static base::TaskSet<void> set(rt().executor(), "the test");
  return set;
}

std::shared_ptr<Transfer> new_transfer() {
  return Transfer::create(TransferId{}, Direction::send,
                          net::SecretKey(net::SecretKey::Bytes{}).public_key(), "x", std::nullopt);
}

net::PathInfo ip_path(const char* addr, bool selected) {
  return {net::IpAddr(boost::asio::ip::make_address(addr), 4433), selected};
}

// The two paths of a connection that falls back to a relay or moves off it.
const net::RelayUrl kRelay{"https://r.example/"};
const net::IpAddr kDirect(boost::asio::ip::make_address("8.8.8.8"), 4433);

// A connection whose paths and closing the test controls.
class FakeConnection : public PathSource {
 public:
  std::vector<net::PathInfo> paths() const override {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  base::Task<void> closed() const override { co_await closed_.cancelled(); }
  base::Task<bool> changed() const override {
    co_await changed_.notified();
    co_return true;
  }

  void set_paths(std::vector<net::PathInfo> p) {
    {
      std::lock_guard lock(mutex_);
      paths_ = std::move(p);
    }
    changed_.notify();
  }
  // New counters without a change notice, as a connection's counters grow between changes.
  void set_paths_quietly(std::vector<net::PathInfo> p) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(p);
  }
  void close() { closed_.cancel(); }

 private:
  mutable std::mutex mutex_;
  std::vector<net::PathInfo> paths_;
  base::CancellationToken closed_;
  base::WakeSignal changed_;
};

// Runs the task and reports whether it ended within the time.
bool ends_within(base::Task<void> task, std::chrono::milliseconds limit) {
  return rt().block_on([](base::Task<void> t, std::chrono::milliseconds l) -> base::Task<bool> {
    auto r = co_await base::race(std::move(t), base::sleep(l));
    co_return r.index() == 0;
  }(std::move(task), limit));
}

// Polls a state that has no event of its own, for at most ten seconds.
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 1000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

// Every event until the channel closes, that is until every sender is gone.
base::Task<std::vector<Event>> drain(base::Receiver<Event>& rx) {
  std::vector<Event> out;
  while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
  co_return out;
}

}  // namespace

TEST(ProgressTask, AlreadyFinishedTransferSendsNothing) {
  auto t = new_transfer();
  ASSERT_TRUE(t->conclude(TransferStatus::failed("x")));
  auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
  EXPECT_TRUE(ends_within(progress_task(t, tx), 5s));
  tx.reset();  // every sender goes before the receiver
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ProgressTask, ReportsUntilTheTransferFinishes) {
  auto t = new_transfer();
  t->set_status(TransferStatus::active());
  auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
  spawn_progress_task(tasks(), t, tx);

  auto first = rt().block_on(rx.recv());  // the first tick is due at once
  ASSERT_TRUE(first.has_value());
  auto* progress = std::get_if<Event::TransferProgress>(&first->kind);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->snapshot.status, TransferStatus::active());

  // Once finished the task ends and drops its sender, so the channel closes after what is left.
  ASSERT_TRUE(t->conclude(TransferStatus::completed()));
  tx.reset();
  auto rest = rt().block_on(drain(rx));
  EXPECT_LE(rest.size(), 1u);  // at most one tick raced the status change
  for (const auto& e : rest) EXPECT_TRUE(std::holds_alternative<Event::TransferProgress>(e.kind));
}

TEST(ProgressTask, FullChannelDropsInsteadOfWaiting) {
  auto t = new_transfer();
  t->set_status(TransferStatus::active());
  auto [tx, rx] = base::make_channel<Event>(1);
  ASSERT_EQ(tx.try_send(Event{Event::Log{"debug", "filler"}}), base::TrySend::sent);
  // The test gives the ticks: a channel of one, so that the third is taken in only once the task
  // has taken the second, that is once it has met the full channel with the first.
  auto [ticks, tick_rx] = base::make_channel<int>(1);
  base::TaskSet<void> owner(rt().executor(), "the test");
  owner.spawn(progress_task(t, tx, [&tick_rx]() -> base::Task<void> { (void)co_await tick_rx.recv(); }));
  tx.reset();
  auto ticked = rt().block_on([&]() -> base::Task<bool> {
    auto three = [](base::Sender<int> s) -> base::Task<void> {
      for (int i = 0; i < 3; ++i) (void)co_await s.send(i);
    };
    auto r = co_await base::race(three(ticks), base::sleep(10s));
    co_return r.index() == 0;
  }());
  if (!ticked) {
    rt().block_on(owner.shutdown());
    FAIL() << "the task waits for room in the full channel";
  }
  ASSERT_TRUE(t->conclude(TransferStatus::cancelled()));
  ticks.reset();  // a last tick, if the task still waits for one, comes at once
  auto ended = rt().block_on([&]() -> base::Task<bool> {
    auto r = co_await base::race(owner.join_all(), base::sleep(10s));
    co_return r.index() == 0;
  }());
  ASSERT_TRUE(ended);
  auto events = rt().block_on(drain(rx));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Event::Log>(events[0].kind));
}

TEST(PathWatch, FollowsThePathWhileTheConnectionIsOpenAndEndsWhenItCloses) {
  auto t = new_transfer();
  auto conn = std::make_shared<FakeConnection>();
  conn->set_paths({ip_path("192.168.1.20", true)});
  base::TaskSet<void> owner(rt().executor(), "the test");
  spawn_path_watch(owner, t, conn);
  EXPECT_TRUE(eventually([&] { return t->path() == PathKind::lan; }));

  // Still running: it follows the switch to the relay.
  conn->set_paths({ip_path("192.168.1.20", false), {net::RelayUrl{"https://r.example/"}, true}});
  EXPECT_TRUE(eventually([&] { return t->path() == PathKind::relay; }));

  conn->close();
  EXPECT_TRUE(ends_within(owner.join_all(), 10s));
}

TEST(PathWatch, RelayedBytesFollowTheConnectionsCountersAcrossASwitchBetweenLooks) {
  auto t = new_transfer();
  auto conn = std::make_shared<FakeConnection>();
  conn->set_paths({{kRelay, true, true, 100, 40}, {kDirect, false, false, 0, 0}});
  base::TaskSet<void> owner(rt().executor(), "the test");
  auto watch = spawn_path_watch(owner, t, conn);
  ASSERT_TRUE(eventually([&] { return t->path() == PathKind::relay; }));

  // 2000 bytes moved while the stored path still says relay, but the connection had moved to the
  // direct path after a quarter of its packets: only that quarter counts as relayed.
  t->add_transfer_bytes(2000);
  EXPECT_EQ(t->relayed_bytes.load(), 2000u);
  conn->set_paths({{kRelay, false, true, 100 + 500, 90}, {kDirect, true, true, 1500, 300}});
  EXPECT_TRUE(eventually([&] { return t->path() == PathKind::direct; }));
  EXPECT_EQ(t->relayed_bytes.load(), 500u);

  // The owner settles the share before the transfer's last event: the last counters hold, also
  // those of bytes moved after the last change, and nothing changes the figure afterwards.
  t->add_transfer_bytes(2000);
  conn->set_paths({{kRelay, false, true, 600 + 1000, 90}, {kDirect, true, true, 1500 + 1000, 300}});
  watch->settle();
  EXPECT_EQ(t->relayed_bytes.load(), 1500u);
  // The watch takes one more look at the paths, now mostly relayed, and ends on the finished
  // transfer: the stored path shows that it looked.
  const std::vector<net::PathInfo> relayed_since{{kRelay, true, true, 600 + 5000, 90},
                                                 {kDirect, false, true, 2500, 300}};
  conn->set_paths_quietly(relayed_since);
  ASSERT_TRUE(t->conclude(TransferStatus::completed()));
  conn->set_paths(relayed_since);
  ASSERT_TRUE(ends_within(owner.join_all(), 10s));
  EXPECT_EQ(t->path(), PathKind::relay);
  EXPECT_EQ(t->relayed_bytes.load(), 1500u);
  conn->close();
}

// Without any change of the paths the share still follows the counters: after a fall back to the
// relay that the connection reports once, the relayed bytes grow with the relayed packets.
TEST(PathWatch, RelayedBytesFollowTheCountersBetweenChanges) {
  auto t = new_transfer();
  auto conn = std::make_shared<FakeConnection>();
  conn->set_paths({{kDirect, true, true, 1000, 0}, {kRelay, false, true, 0, 0}});
  auto watch = std::make_shared<PathWatch>(t, conn);
  t->bytes_done = 5000;  // an Accept's resume offsets: not moved on this connection
  watch->restart();
  base::TaskSet<void> owner(rt().executor(), "the test");
  owner.spawn(path_watch_task(watch, 10ms));
  // Half of the packets since took the relay, but the paths list still selects the direct path.
  t->bytes_done = 5000 + 800;
  conn->set_paths_quietly({{kDirect, true, true, 1000 + 400, 0}, {kRelay, false, true, 400, 0}});
  EXPECT_TRUE(eventually([&] { return t->relayed_bytes.load() == 400u; }));
  conn->close();
  EXPECT_TRUE(ends_within(owner.join_all(), 10s));
}

TEST(PathWatch, EndsOnCancellationAndOnAFinishedTransfer) {
  auto conn = std::make_shared<FakeConnection>();
  conn->set_paths({ip_path("8.8.8.8", true)});

  auto cancelled = new_transfer();
  cancelled->cancel().cancel();
  EXPECT_TRUE(ends_within(path_watch_task(std::make_shared<PathWatch>(cancelled, conn)), 5s));

  // A finished transfer gets its last path stored before the watch ends.
  auto finished = new_transfer();
  ASSERT_TRUE(finished->conclude(TransferStatus::completed()));
  EXPECT_TRUE(ends_within(path_watch_task(std::make_shared<PathWatch>(finished, conn)), 5s));
  EXPECT_EQ(finished->path(), PathKind::direct);
}

// An exchange that moves nothing for the stall time waits for the receiver with no speed, and is
// active again as soon as a byte or a file is counted.
TEST(SendStall, AQuietExchangeWaitsForTheReceiverUntilSomethingMoves) {
  struct Case {
    const char* moved;
    std::function<void(Transfer&)> move;
  };
  const Case cases[] = {
      {"a byte", [](Transfer& t) { t.add_transfer_bytes(1); }},
      {"a file", [](Transfer& t) { t.files_done.fetch_add(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moved);
    auto t = new_transfer();
    t->set_status(TransferStatus::active());
    t->bytes_done.store(1'000'000);
    ASSERT_GT(transfer_snapshot(*t, SpeedSampler::Clock::now() + 1s).speed_bps, 0u);
    base::TaskSet<base::Result<void>> watch(rt().executor());
    watch.spawn(watch_send_stall(t, 50ms));
    EXPECT_TRUE(eventually([&] {
      return t->status() == TransferStatus::waiting_for_peer("waiting for the receiver");
    }));
    EXPECT_EQ(transfer_snapshot(*t).speed_bps, 0u);
    c.move(*t);
    EXPECT_TRUE(eventually([&] { return t->status() == TransferStatus::active(); }));
    rt().block_on(watch.shutdown());
  }
}

// A transfer's end is reported once, by whoever ended it: TransferCompleted for a completion,
// TransferFailed for a failure and for a cancel, whose status says so.
TEST(ConcludeTransfer, ReportsTheOutcomeThatEndedTheTransferOnce) {
  struct Case {
    TransferStatus outcome;
    bool completed;  // the event
  };
  const Case cases[] = {
      {TransferStatus::completed(), true},
      {TransferStatus::failed("declined"), false},
      {TransferStatus::cancelled(), false},
      {TransferStatus::cancelled("cancelled by the sender"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(status_text(c.outcome));
    auto t = new_transfer();
    ASSERT_TRUE(t->set_status(TransferStatus::active()));
    auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
    EXPECT_TRUE(rt().block_on(conclude_transfer(*t, c.outcome, tx)));
    EXPECT_FALSE(rt().block_on(conclude_transfer(*t, TransferStatus::failed("later"), tx)));
    tx.reset();
    auto events = rt().block_on(drain(rx));
    ASSERT_EQ(events.size(), 1u);
    const auto* done = std::get_if<Event::TransferCompleted>(&events[0].kind);
    const auto* failed = std::get_if<Event::TransferFailed>(&events[0].kind);
    ASSERT_EQ(done != nullptr, c.completed);
    ASSERT_EQ(failed != nullptr, !c.completed);
    EXPECT_EQ((done ? done->snapshot : failed->snapshot).status, c.outcome);
    EXPECT_EQ(t->status(), c.outcome);
  }
}

// The wait of a receive that lost its sender ends the transfer when it is over, failed, or at
// once on the user's cancel; but a sender that came back has the transfer from the acceptance of
// its offer on, also while its receive is still being made ready.
TEST(SenderReturn, TheWaitEndsTheTransferUnlessItsSenderCameBack) {
  struct Case {
    const char* what;
    bool cancelled;
    bool came_back;
    std::optional<TransferStatus> outcome;
  };
  const Case cases[] = {
      {"nobody came", false, false, TransferStatus::failed("sender did not come back")},
      {"the user cancels", true, false, TransferStatus::cancelled()},
      {"the sender came back", false, true, std::nullopt},
      {"the sender came back and the user cancels", true, true, std::nullopt},
  };
  const auto waiting =
      TransferStatus::waiting_for_peer("connection closed; waiting for sender to reconnect");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = Transfer::create(TransferId{}, Direction::receive,
                              net::SecretKey(net::SecretKey::Bytes{}).public_key(), "x",
                              std::filesystem::path("/tmp"));
    auto interrupted = ReceiveTurn::take(t);
    ASSERT_TRUE(t->set_status(waiting));
    if (c.came_back) (void)ReceiveTurn::take(t);
    if (c.cancelled) t->cancel().cancel();
    auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
    // A cancel ends the wait at once; else it is over at once.
    const base::Clock::duration wait =
        c.cancelled ? base::Clock::duration(1h) : base::Clock::duration::zero();
    ASSERT_TRUE(ends_within(
        await_sender_return(interrupted, std::make_shared<ReceiveContext>(), tx, wait), 10s));
    tx.reset();
    auto events = rt().block_on(drain(rx));
    if (!c.outcome) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(t->status(), waiting);
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    auto* failed = std::get_if<Event::TransferFailed>(&events[0].kind);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->snapshot.status, *c.outcome);
    EXPECT_EQ(t->status(), *c.outcome);
  }
}

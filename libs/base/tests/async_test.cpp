/*
 * Tests for the async primitives and OnceCell. Each test hands one coroutine to block_on on a
 * single shared four-thread runtime and checks the behaviour a caller relies on: draining and
 * closing of channels, oneshot delivery, wake permits, races and cancellation, joining and
 * aborting task sets, interval ticks, blocking jobs and the async mutex. Most waits are bounded by
 * racing them against a sleep, and the index of the race result says which side finished first.
 * Index 0 is the first argument.
 */
#include "tarvo/base/async/async_mutex.hpp"
#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/channel.hpp"
#include "tarvo/base/async/oneshot.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/wake_signal.hpp"
#include "tarvo/base/once_cell.hpp"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>

using namespace tarvo::base;
using namespace std::chrono_literals;

namespace {

// Always true; wrapping each throw in it keeps the co_return that follows reachable, and that
// co_return is what makes those lambdas coroutines.
bool ok_to_throw() { return true; }

// One runtime with four worker threads, made on first use and shared by every test in this file.
Runtime& rt() {
  static Runtime r(4);
  return r;
}

}  // namespace

TEST(Channel, DrainsBufferedValuesAfterEverySenderIsGone) {
  rt().block_on([]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(4);
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_TRUE(co_await tx2.send(2));
    // Dropping both senders closes the channel, but the two buffered values still come out before
    // recv reports the end with nullopt.
    tx.reset();
    tx2.reset();
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, FullDropsOfferedValuesAndWaitingSendsResumeWhenRoomFrees) {
  rt().block_on([]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    // The refused 2 is dropped, not queued: the value received after 1 is 3.
    EXPECT_EQ(tx.try_send(2), TrySend::full);
    std::atomic<bool> sent{false};
    spawn(co_await asio::this_coro::executor, [](Sender<int> s, std::atomic<bool>& f) -> Task<void> {
      co_await s.send(3);
      f = true;
    }(tx, sent));
    // The spawned send parks because the single slot still holds 1; the 20ms wait gives it time to
    // run and shows it is still parked.
    co_await sleep(20ms);
    EXPECT_FALSE(sent);
    // Taking 1 frees the slot, so the parked send of 3 resumes and its value is the next one
    // received.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_TRUE(sent);
  }());
}

TEST(Channel, SendersSeeItClosedWhenTheReceiverIsGone) {
  rt().block_on([]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(1);
    tx.try_send(1);
    {
      // Moving the receiver into a local that ends with this block drops it.
      auto gone = std::move(rx);
    }
    EXPECT_EQ(tx.try_send(2), TrySend::closed);
    EXPECT_FALSE(co_await tx.send(3));
    tx.reset();  // the last holder of the channel lets it go cleanly
    EXPECT_FALSE(tx);
  }());
}

TEST(Channel, ManyProducersLoseNothing) {
  rt().block_on([]() -> Task<void> {
    auto [tx, rx] = make_channel<int>(8);
    auto ex = co_await asio::this_coro::executor;
    for (int p = 0; p < 8; ++p)
      spawn(ex, [](Sender<int> s, int base) -> Task<void> {
        for (int i = 0; i < 500; ++i) co_await s.send(base * 1000 + i);
      }(tx, p));
    // The loop's own sender must go too, or recv would never see the channel closed and the loop
    // below would not end.
    tx.reset();
    long sum = 0, count = 0;
    while (auto v = co_await rx.recv()) sum += *v, ++count;
    EXPECT_EQ(count, 4000);
    long expect = 0;
    // Worked: each producer's i sums to 124750, and the bases 0..7 add 28 × 500 × 1000, so the
    // expected sum is 14,000,000 + 998,000 = 14,998,000.
    for (int p = 0; p < 8; ++p)
      for (int i = 0; i < 500; ++i) expect += p * 1000 + i;
    EXPECT_EQ(sum, expect);
  }());
}

TEST(OneShot, DeliversOnceOrReportsTheDroppedSender) {
  rt().block_on([]() -> Task<void> {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("yes"));
    // A second send is refused, and "again" never reaches the receiver.
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(co_await rx.wait(), "yes");

    auto [tx2, rx2] = make_oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await rx2.wait(), std::nullopt);
  }());
}

TEST(WakeSignal, KeepsAtMostOnePermit) {
  rt().block_on([]() -> Task<void> {
    WakeSignal w;
    w.notify();
    w.notify();
    co_await w.notified();
    // Two notifies left one permit, which the first wait used up, so nothing is left and the 30ms
    // sleep wins.
    auto r = co_await race(w.notified(), sleep(30ms));
    EXPECT_EQ(r.index(), 1u);  // the second notify made no second permit
  }());
}

TEST(Race, CancelsTheLoserAndLeavesItsWaitersClean) {
  rt().block_on([]() -> Task<void> {
    CancellationToken token;
    auto [tx, rx] = make_channel<int>(1);
    // The token is not cancelled yet and the channel is empty, so only the 20ms sleep can finish;
    // the inner race counts as indices 0 and 1.
    auto r = co_await race(race(token.cancelled(), rx.recv()), sleep(20ms));
    EXPECT_EQ(r.index(), 2u);  // nested races flatten into one choice
    // The receive that lost the race left nothing behind: later values still arrive.
    tx.try_send(7);
    EXPECT_EQ(co_await rx.recv(), 7);
    // Once cancelled, cancelled() finishes before a 10s sleep could.
    token.cancel();
    auto again = co_await race(token.cancelled(), sleep(10s));
    EXPECT_EQ(again.index(), 0u);
  }());
}

TEST(CancellationToken, WakesEveryWaiterAndStaysCancelled) {
  rt().block_on([]() -> Task<void> {
    CancellationToken token;
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(4);
    for (int i = 0; i < 3; ++i)
      spawn(ex, [](CancellationToken t, Sender<int> s, int n) -> Task<void> {
        co_await t.cancelled();
        s.try_send(n);
      }(token, tx, i));
    tx.reset();
    // Gives the three tasks time to start waiting before the cancel.
    co_await sleep(10ms);
    token.cancel();
    int n = 0;
    while (co_await rx.recv()) ++n;
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(token.is_cancelled());
    co_await token.cancelled();  // already cancelled: completes at once
  }());
}

TEST(TaskSet, JoinsResultsAndAbortsWhatIsLeft) {
  rt().block_on([]() -> Task<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn([]() -> Task<int> { co_return 1; }());
    set.spawn([]() -> Task<int> {
      co_await sleep(10s);
      co_return 2;
    }());
    set.spawn([]() -> Task<int> {
      if (ok_to_throw()) throw std::runtime_error("boom");
      co_return 3;
    }());
    // The two quick tasks finish in either order; the 10s sleeper is left running.
    int ok = 0, failed = 0;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await set.join_next();
      EXPECT_TRUE(r);
      // gtest's ASSERT macros end in a plain return, which a coroutine cannot use, so each check
      // is an EXPECT followed by co_return.
      if (!r) co_return;
      if (r->ok()) {
        // r is an optional holding a Result: the first * opens the optional, the second takes the
        // value.
        ok += **r;
      } else {
        ++failed;
        // The thrown exception's text comes back inside the task error, after "task failed: ".
        EXPECT_EQ(r->error().message(), "task failed: boom");
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(failed, 1);
    // A task stopped inside a race, whose waits then both end aborted, is aborted too.
    set.spawn([]() -> Task<int> {
      auto either = race(sleep(10s), sleep(20s));
      co_return static_cast<int>((co_await std::move(either)).index());
    }());
    // Aborts the 10s sleeper left over from above and the racing task, so both remaining joins
    // report aborts.
    set.abort_all();
    for (int i = 0; i < 2; ++i) {
      auto last = co_await set.join_next();
      EXPECT_TRUE(last && !last->ok() && last->error().message() == "task aborted");
    }
    // nullopt means the set has no task left to join.
    EXPECT_EQ(co_await set.join_next(), std::nullopt);
  }());
}

// A task aborted while parked in a race sees both sides end at once, which asio reports as
// multiple_exceptions: that is still an abort, not a failure.
TEST(TaskSet, ATaskAbortedInsideARaceEndsAbortedNotFailed) {
  rt().block_on([]() -> Task<void> {
    TaskSet<void> set(co_await asio::this_coro::executor);
    set.spawn([]() -> Task<void> { co_await race(sleep(10s), sleep(10s)); }());
    // Gives the task time to park inside the race before the abort reaches it.
    co_await sleep(20ms);
    set.abort_all();
    auto r = co_await set.join_next();
    EXPECT_TRUE(r && !r->ok());
    if (!r || r->ok()) co_return;
    EXPECT_EQ(r->error().kind(), ErrorKind::aborted);
    EXPECT_EQ(r->error().message(), "task aborted");
  }());
}

TEST(Cancellation, LooksInsideTheExceptionsOfARace) {
  auto aborted = std::make_exception_ptr(
      boost::system::system_error(asio::error::operation_aborted));
  auto boom = std::make_exception_ptr(std::runtime_error("boom"));
  struct Case {
    std::exception_ptr e;
    bool cancellation;
  } cases[] = {
      {aborted, true},
      {boom, false},
      {std::make_exception_ptr(asio::multiple_exceptions(aborted)), true},
      {std::make_exception_ptr(asio::multiple_exceptions(boom)), false},
  };
  // Cancellation is found both as a bare operation_aborted and wrapped in multiple_exceptions; a
  // runtime_error is never cancellation, wrapped or not.
  for (const auto& c : cases) EXPECT_EQ(is_cancellation(c.e), c.cancellation);
}

TEST(TaskSet, AnOwnersShutdownStopsEveryTaskAlsoLateOnesAndWaitsForThem) {
  rt().block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet<void> owned(ex, "the test");
    std::atomic<int> ended{0};
    auto long_wait = [](std::atomic<int>& n) -> Task<void> {
      // The destructor runs when the coroutine frame goes away, whether the task finished or was
      // stopped, so ended counts stopped long waits.
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{n};
      co_await sleep(10s);
    };
    owned.spawn(long_wait(ended));
    // A failure is logged and kept nowhere: the set does not grow with finished tasks.
    owned.spawn([]() -> Task<void> {
      if (ok_to_throw()) throw std::runtime_error("boom");
      co_return;
    }());
    // Shutdown must win long before the 10s bound, which proves the 10s long wait was stopped and
    // not waited out.
    auto stopping = race(owned.shutdown(), sleep(10s));
    EXPECT_EQ((co_await std::move(stopping)).index(), 0u);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(owned.empty());

    // Spawned after shutdown: join_all winning the race and ended reaching 2 show this late task
    // was stopped too.
    owned.spawn(long_wait(ended));
    auto joining = race(owned.join_all(), sleep(10s));
    EXPECT_EQ((co_await std::move(joining)).index(), 0u);
    EXPECT_EQ(ended, 2);
  }());
}

TEST(Interval, FirstTickIsImmediateAndTheNextAPeriodLater) {
  rt().block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Interval hourly(ex, 1h);
    // An hour-long interval still ticks at once the first time, and its second tick does not come
    // within 20ms.
    auto first = co_await race(hourly.tick(), sleep(10s));
    EXPECT_EQ(first.index(), 0u);
    auto second = co_await race(hourly.tick(), sleep(20ms));
    EXPECT_EQ(second.index(), 1u);

    Interval short_one(ex, 50ms);
    auto start = Clock::now();
    co_await short_one.tick();
    co_await short_one.tick();
    EXPECT_GE(Clock::now() - start, 50ms);  // a timer never fires early
  }());
}

TEST(Blocking, RunsOffTheWorkersAndResumesOnTheCaller) {
  rt().block_on([]() -> Task<void> {
    // block_on runs the task on a strand of its own: the job must run outside it, the caller
    // must be back on it afterwards.
    auto ex = co_await asio::this_coro::executor;
    const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    EXPECT_NE(strand, nullptr);
    if (!strand) co_return;
    EXPECT_TRUE(strand->running_in_this_thread());
    // The job reports whether it runs on the caller's strand; false means it ran elsewhere.
    auto on_caller = co_await spawn_blocking([strand] { return strand->running_in_this_thread(); });
    EXPECT_FALSE(on_caller);
    EXPECT_TRUE(strand->running_in_this_thread());
    // A job that returns a Result hands its error back unchanged as the awaited result.
    auto r = co_await spawn_blocking([]() -> Result<int> { return Error("disk gone"); });
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "disk gone");
    }
  }());
}

// Cancelling the caller (a lost race, an aborted task) lets the job finish and never throws on the
// pool: the job may use the caller's locals until it returns.
TEST(Blocking, ACancelledCallerWaitsForTheJobAndSurvives) {
  rt().block_on([]() -> Task<void> {
    // The job cannot end before the other side of the race has won.
    std::atomic<bool> won{false}, done{false};
    WakeSignal started;
    // The job signals that it started, spins until the winner has won (at most 10,000 × 1ms), then
    // keeps running 20ms more so it is still busy when the race is decided.
    auto job = spawn_blocking([&] {
      started.notify();
      for (int i = 0; i < 10'000 && !won; ++i) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      done = true;
      return 1;
    });
    auto winner = [](WakeSignal s, std::atomic<bool>& w) -> Task<void> {
      co_await s.notified();
      w = true;
    }(started, won);
    auto r = co_await race(std::move(job), std::move(winner));
    // The race returned only after the losing job set done, so the job outlived its cancellation.
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(done.load());
  }());
  rt().block_on([]() -> Task<void> {
    std::atomic<bool> done{false};
    TaskSet<void> set(co_await asio::this_coro::executor);
    set.spawn([](std::atomic<bool>& flag) -> Task<void> {
      auto job = spawn_blocking([&flag] {
        // The job runs 50ms, and the abort comes at 10ms; done being true after join_next shows
        // the aborted task waited for its job.
        std::this_thread::sleep_for(50ms);
        flag = true;
        return true;
      });
      (void)co_await std::move(job);
    }(done));
    co_await sleep(10ms);
    set.abort_all();
    auto ended = co_await set.join_next();
    EXPECT_TRUE(ended.has_value());
    EXPECT_TRUE(done.load());
  }());
}

TEST(OnceCell, SetsOnlyOnce) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  // The second set is refused, and the first value stays.
  EXPECT_FALSE(cell.set(2));
  EXPECT_EQ(*cell.get(), 1);
}

TEST(AsyncMutex, SerialisesHoldersAcrossWaits) {
  rt().block_on([]() -> Task<void> {
    AsyncMutex m;
    int inside = 0, most = 0;
    TaskSet<void> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 6; ++i)
      set.spawn([](AsyncMutex& mu, int& in, int& top) -> Task<void> {
        // Each holder keeps the lock across a 2ms sleep; inside counts current holders and most
        // records the highest count seen, so 1 means no two tasks ever held it at once.
        auto guard = co_await mu.lock();
        top = std::max(top, ++in);
        co_await sleep(2ms);
        --in;
      }(m, inside, most));
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->ok());
    EXPECT_EQ(most, 1);
  }());
}

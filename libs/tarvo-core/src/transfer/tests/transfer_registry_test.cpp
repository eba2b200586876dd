/*
 * Exercises the transfer registry's free functions on a fixture whose clock is a plain field, so
 * each test picks its own start times. Records are keyed by transfer id: get-or-insert returns an
 * unfinished record unchanged and replaces a finished one, cancel only fires the record's cancel
 * token, clear_finished drops terminal records, list sorts newest first, and wake_peer notifies
 * one peer's unfinished transfers. Peers and ids come from one seed byte, so a test can make
 * several distinct ones.
 */
#include "tarvo/core/transfer/state/transfer_registry.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <gtest/gtest.h>

using namespace tarvo;
using namespace tarvo::core;
using namespace std::chrono_literals;

namespace {

// Only the first secret byte varies, so one seed byte names one peer; the tests compare peers only
// through this function and to_string.
net::EndpointId peer_of(std::uint8_t seed) {
  net::SecretKey::Bytes b{};
  b[0] = seed;
  return net::SecretKey(b).public_key();
}

// Every byte is set to b, so id_of(1) and id_of(2) differ in all bytes.
TransferId id_of(std::uint8_t b) {
  TransferId id{};
  id.fill(b);
  return id;
}

// A registry whose clock the test sets.
struct RegistryFixture : ::testing::Test {
  std::uint64_t now = 1000;
  // The lambda reads now on each call, so setting now before add fixes that record's started_at,
  // as ListsNewestFirst does.
  TransferRegistry registry{[this] { return now; }};

  // Inserts a send with a fixed name and no destination, and returns the shared record whether or
  // not it was new.
  std::shared_ptr<Transfer> add(std::uint8_t id, std::uint8_t peer = 1) {
    return registry_get_or_insert(registry, id_of(id), Direction::send, peer_of(peer), "x",
                                  std::nullopt)
        .transfer;
  }
};

}  // namespace

TEST_F(RegistryFixture, ReusesAnUnfinishedRecordAndReplacesAFinishedOne) {
  auto first = registry_get_or_insert(registry, id_of(1), Direction::send, peer_of(1), "Photos",
                                      std::nullopt);
  ASSERT_TRUE(first.is_new);
  first.transfer->bytes_done = 500;
  first.transfer->set_status(TransferStatus::active());

  // The same request while unfinished: the same record, its other arguments dropped.
  auto again = registry_get_or_insert(registry, id_of(1), Direction::receive, peer_of(2), "Other",
                                      std::filesystem::path("/tmp"));
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.transfer, first.transfer);
  EXPECT_EQ(again.transfer->root_name(), "Photos");
  EXPECT_EQ(again.transfer->direction(), Direction::send);
  EXPECT_EQ(again.transfer->bytes_done.load(), 500u);

  // Once finished, the same request gets a new record and the old one leaves the list.
  ASSERT_TRUE(first.transfer->conclude(TransferStatus::completed()));
  auto replaced = registry_get_or_insert(registry, id_of(1), Direction::send, peer_of(1), "Photos",
                                         std::nullopt);
  EXPECT_TRUE(replaced.is_new);
  EXPECT_NE(replaced.transfer, first.transfer);
  // The replacement starts over at preparing with no bytes done.
  EXPECT_EQ(replaced.transfer->status(), TransferStatus::preparing());
  EXPECT_EQ(replaced.transfer->bytes_done.load(), 0u);
  // Only one entry is left, so the finished record is no longer listed.
  auto list = registry_list(registry);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, TransferStatus::preparing());
}

// An unknown id reports false; a known one fires the token but leaves the status active, so ending
// the transfer is up to whoever watches the token.
TEST_F(RegistryFixture, CancelFiresTheSignalAndLeavesTheStatus) {
  auto t = add(1);
  t->set_status(TransferStatus::active());
  EXPECT_FALSE(registry_cancel(registry, id_of(9)));
  EXPECT_TRUE(registry_cancel(registry, id_of(1)));
  EXPECT_TRUE(t->cancel().is_cancelled());
  EXPECT_EQ(t->status(), TransferStatus::active());
}

TEST_F(RegistryFixture, ClearFinishedRemovesOnlyTerminalRecords) {
  const TransferStatus statuses[] = {
      TransferStatus::preparing(),          TransferStatus::connecting(),
      TransferStatus::waiting_for_peer("x"), TransferStatus::active(),
      TransferStatus::completed(),          TransferStatus::failed("x"),
      TransferStatus::cancelled(),
  };
  std::uint8_t id = 0;
  for (const auto& s : statuses) {
    auto t = add(id++);
    // Terminal states are reached through conclude and the others through set_status; both calls
    // must return true for the setup to hold.
    EXPECT_TRUE(s.is_terminal() ? t->conclude(s) : t->set_status(s));
  }
  registry_clear_finished(registry);
  auto list = registry_list(registry);
  // Three of the seven statuses were terminal, leaving four.
  ASSERT_EQ(list.size(), 4u);
  for (const auto& s : list) EXPECT_FALSE(s.status.is_terminal()) << status_text(s.status);
}

TEST_F(RegistryFixture, ListsNewestFirst) {
  EXPECT_TRUE(registry_list(registry).empty());
  // The insert order 100, 300, 200 differs from the start order, so the list has to sort rather
  // than keep insertion order.
  for (auto [id, at] : {std::pair{1, 100}, {2, 300}, {3, 200}}) {
    now = static_cast<std::uint64_t>(at);
    add(static_cast<std::uint8_t>(id));
  }
  auto list = registry_list(registry);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].started_at, 300u);
  EXPECT_EQ(list[1].started_at, 200u);
  EXPECT_EQ(list[2].started_at, 100u);
}

TEST_F(RegistryFixture, WakePeerWakesItsUnfinishedTransfers) {
  auto a = add(1, 7);
  auto b = registry_get_or_insert(registry, id_of(2), Direction::receive, peer_of(7), "x",
                                  std::filesystem::path("/tmp"))
               .transfer;
  // Peer 7 also has a failed record and peer 8 an unfinished one; neither should be woken.
  ASSERT_TRUE(add(3, 7)->conclude(TransferStatus::failed("x")));
  add(4, 8);

  // A string that is not an id, and an id string with no matching record, both wake nothing.
  EXPECT_EQ(registry_wake_peer(registry, "not a device id"), 0u);
  EXPECT_EQ(registry_wake_peer(registry, std::string(64, 'f')), 0u);
  // Only a and b, the unfinished records of peer 7, are woken, giving 2.
  EXPECT_EQ(registry_wake_peer(registry, peer_of(7).to_string()), 2u);

  // The wake-up given before anyone waits ends the next wait at once.
  base::Runtime rt(1);
  bool woke = rt.block_on([](std::shared_ptr<Transfer> t) -> base::Task<bool> {
    // Index 0 means the wake notice beat the ten-second sleep; the notice from wake_peer was
    // stored before this wait began.
    auto r = co_await base::race(t->wake().notified(), base::sleep(10s));
    co_return r.index() == 0;
  }(a));
  EXPECT_TRUE(woke);
}

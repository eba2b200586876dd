#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/core/transfer/state/speed_sampler.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tarvo;
using namespace tarvo::core;
using namespace std::chrono_literals;

namespace {

net::EndpointId test_peer() { return net::SecretKey(net::SecretKey::Bytes{}).public_key(); }

TransferId test_id(std::uint8_t b) {
  TransferId id{};
  id.fill(b);
  return id;
}

}  // namespace

TEST(SpeedSampler, SmoothsSamplesTakenEvery500Ms) {
  auto t0 = SpeedSampler::Clock::now();
  SpeedSampler sampler(t0);
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes_done;
    std::uint64_t speed;
  };
  const Step steps[] = {
      {500ms, 1000000, 2000000},   // first sample: the raw rate
      {1000ms, 2000000, 2000000},  // (6 × 2,000,000 + 4 × 2,000,000) / 10
      {1500ms, 2000000, 1200000},  // no growth
      {2000ms, 2000000, 720000},
  };
  for (const auto& s : steps) EXPECT_EQ(sampler.sample(s.bytes_done, t0 + s.at), s.speed) << s.at.count();
}

TEST(SpeedSampler, KeepsItsSpeedWithin250MsAndNeverGoesNegative) {
  auto t0 = SpeedSampler::Clock::now();
  SpeedSampler sampler(t0);
  ASSERT_EQ(sampler.sample(500000, t0 + 500ms), 1000000u);
  // 100 ms later nothing changes, whatever the bytes say.
  EXPECT_EQ(sampler.sample(9000000, t0 + 600ms), 1000000u);
  // bytes_done lowered below the last sample (a file sent again): rate 0, blended down.
  EXPECT_EQ(sampler.sample(100, t0 + 1000ms), 600000u);

  // A speed that decayed to 0 restarts from the next raw rate.
  SpeedSampler idle(t0);
  EXPECT_EQ(idle.sample(0, t0 + 500ms), 0u);
  EXPECT_EQ(idle.sample(1000, t0 + 1000ms), 2000u);
}

TEST(Transfer, NewRecordSnapshot) {
  auto t = Transfer::create(test_id(0xab), Direction::send, test_peer(), "report.pdf", std::nullopt,
                            1700000000);
  auto s = transfer_snapshot(*t);
  EXPECT_EQ(s.id, "abababababababababababababababab");
  EXPECT_EQ(s.direction, Direction::send);
  EXPECT_EQ(s.peer, test_peer().to_string());
  EXPECT_EQ(s.root_name, "report.pdf");
  EXPECT_EQ(s.status, TransferStatus::preparing());
  EXPECT_EQ(s.path, PathKind::unknown);
  EXPECT_EQ(s.total_bytes + s.total_files + s.bytes_done + s.files_done + s.relayed_bytes, 0u);
  EXPECT_EQ(s.speed_bps, 0u);
  EXPECT_EQ(s.started_at, 1700000000u);
  EXPECT_EQ(s.dest_dir, std::nullopt);
  EXPECT_EQ(snapshot_to_json(s).dump().substr(0, 7), R"({"id":")");

  // A receive shows its folder as text, bytes that are not UTF-8 replaced.
  auto r = Transfer::create(test_id(1), Direction::receive, test_peer(), "x",
                            std::filesystem::path("/tmp/in\xff"));
  EXPECT_EQ(transfer_snapshot(*r).dest_dir, "/tmp/in\xEF\xBF\xBD");
  r->set_dest("/tmp/other");
  EXPECT_EQ(transfer_snapshot(*r).dest_dir, "/tmp/other");
}

TEST(Transfer, RelayedBytesGrowOnlyWhileThePathIsRelay) {
  auto t = Transfer::create(test_id(2), Direction::send, test_peer(), "x", std::nullopt);
  t->set_path(PathKind::lan);
  t->add_transfer_bytes(100);
  t->set_path(PathKind::relay);
  t->add_transfer_bytes(30);
  EXPECT_EQ(t->bytes_done.load(), 130u);
  EXPECT_EQ(t->relayed_bytes.load(), 30u);
  EXPECT_EQ(path_kind_from_byte(4), PathKind::unknown);
}

TEST(Transfer, FinishedTransferShowsNoSpeed) {
  auto t = Transfer::create(test_id(3), Direction::send, test_peer(), "x", std::nullopt);
  t->add_transfer_bytes(1 << 20);
  // Read an hour after the start, well past the sampler's interval.
  const auto later = SpeedSampler::Clock::now() + 1h;
  auto running = transfer_snapshot(*t, later);
  ASSERT_GT(running.speed_bps, 0u);
  // Within 250 ms of the sample the speed stays, more bytes or not.
  t->add_transfer_bytes(1 << 20);
  EXPECT_EQ(transfer_snapshot(*t, later + 200ms).speed_bps, running.speed_bps);

  ASSERT_TRUE(t->conclude(TransferStatus::completed()));
  EXPECT_TRUE(t->is_finished());
  auto done = transfer_snapshot(*t, later + 1s);
  EXPECT_EQ(done.speed_bps, 0u);
  EXPECT_EQ(done.status, TransferStatus::completed());
}

// The first outcome ends the transfer: a later one, or a later move of a running transfer, is
// told that it came too late and changes nothing.
TEST(Transfer, TheFirstOutcomeEndsItAndNothingReplacesIt) {
  auto t = Transfer::create(test_id(4), Direction::receive, test_peer(), "x", std::nullopt);
  ASSERT_TRUE(t->set_status(TransferStatus::active()));
  EXPECT_TRUE(t->conclude(TransferStatus::cancelled("cancelled by the sender")));
  const TransferStatus later[] = {TransferStatus::completed(), TransferStatus::failed("x"),
                                  TransferStatus::cancelled()};
  for (const auto& s : later) EXPECT_FALSE(t->conclude(s)) << status_text(s);
  EXPECT_FALSE(t->set_status(TransferStatus::waiting_for_peer("x")));
  EXPECT_EQ(t->status(), TransferStatus::cancelled("cancelled by the sender"));

  // A transfer ends only through a conclusion, and a conclusion only ends it.
  auto running = Transfer::create(test_id(5), Direction::send, test_peer(), "x", std::nullopt);
  EXPECT_THROW(running->set_status(TransferStatus::completed()), std::logic_error);
  EXPECT_THROW((void)running->conclude(TransferStatus::active()), std::logic_error);
  EXPECT_EQ(running->status(), TransferStatus::preparing());
}

// Of outcomes that race to end one transfer, exactly one is told it ended it, and it stands.
TEST(Transfer, OfOutcomesThatRaceExactlyOneEndsIt) {
  constexpr int kRacers = 8;
  for (int round = 0; round < 20; ++round) {
    auto t = Transfer::create(test_id(6), Direction::receive, test_peer(), "x", std::nullopt);
    std::latch start(kRacers);
    std::vector<int> ended(kRacers, 0);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        ended[i] = t->conclude(TransferStatus::failed(std::to_string(i))) ? 1 : 0;
      });
    for (auto& r : racers) r.join();
    int winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (!ended[i]) continue;
      EXPECT_EQ(winner, -1) << "a second caller was told it ended the transfer";
      winner = i;
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(t->status(), TransferStatus::failed(std::to_string(winner)));
  }
}

#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/core/transfer/state/speed_sampler.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"

#include <gtest/gtest.h>

#include <thread>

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

  t->set_status(TransferStatus::completed());
  EXPECT_TRUE(t->is_finished());
  auto done = transfer_snapshot(*t, later + 1s);
  EXPECT_EQ(done.speed_bps, 0u);
  EXPECT_EQ(done.status, TransferStatus::completed());
}

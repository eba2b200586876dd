#include "detail/path_steering.hpp"

#include <gtest/gtest.h>

namespace tarvo::net::detail {
namespace {

using Step = PathSteering::Step;
constexpr ngtcp2_tstamp kS = NGTCP2_SECONDS;

// A dialler on a relayed path, with one direct address of the peer at hand.
struct Steered {
  Steered() { steering.start_on(relay); }
  Step on_relay(ngtcp2_tstamp now) { return steering.next(relay, now, 0, true); }
  Step on_direct(ngtcp2_tstamp now, std::uint64_t in_flight, bool relay_up = true) {
    return steering.next(direct, now, in_flight, relay_up);
  }

  PacketPath relay{nullptr, udp::endpoint(asio::ip::make_address("fd00::1"), 1)};
  PacketPath direct{nullptr, udp::endpoint(asio::ip::make_address("192.0.2.7"), 4000)};
  PathSteering steering;
};

TEST(PathSteering, ProbesAFreshAnswerOnceAndRetriesWhatCouldNotStart) {
  Steered t;
  EXPECT_EQ(t.on_relay(1 * kS), Step::stay) << "no direct address answered yet";
  EXPECT_EQ(t.steering.due(), UINT64_MAX);

  t.steering.answered(t.direct.remote, 2 * kS);
  ASSERT_EQ(t.on_relay(2 * kS), Step::probe);
  EXPECT_EQ(t.steering.probe_target(), t.direct.remote);
  // ngtcp2 had no spare connection id: asked again after the wait, not before.
  t.steering.probe_started(2 * kS, false);
  EXPECT_EQ(t.on_relay(2 * kS + kS / 2), Step::stay);
  EXPECT_EQ(t.steering.due(), 2 * kS + PathSteering::kRetryWait);
  ASSERT_EQ(t.on_relay(3 * kS), Step::probe);
  t.steering.probe_started(3 * kS, true);
  // While the probe runs, nothing else is tried.
  EXPECT_EQ(t.on_relay(4 * kS), Step::stay);
  EXPECT_EQ(t.steering.due(), 3 * kS + PathSteering::kProbeGiveUp);

  // A failed probe forgets the address until it answers a ping again.
  t.steering.probe_result(t.direct, false);
  EXPECT_EQ(t.on_relay(5 * kS), Step::stay);
  t.steering.answered(t.direct.remote, 6 * kS);
  EXPECT_EQ(t.on_relay(6 * kS), Step::probe);
}

TEST(PathSteering, AnAnswerGoesStaleAndAProbeNgtcp2DroppedIsGivenUp) {
  Steered t;
  t.steering.answered(t.direct.remote, 1 * kS);
  EXPECT_EQ(t.on_relay(1 * kS + PathSteering::kAnswerFresh + 1), Step::stay);

  t.steering.answered(t.direct.remote, 20 * kS);
  ASSERT_EQ(t.on_relay(20 * kS), Step::probe);
  t.steering.probe_started(20 * kS, true);
  const ngtcp2_tstamp given_up = 20 * kS + PathSteering::kProbeGiveUp;
  t.steering.answered(t.direct.remote, given_up - kS);
  EXPECT_EQ(t.on_relay(given_up - 1), Step::stay);
  EXPECT_EQ(t.on_relay(given_up), Step::probe);
}

TEST(PathSteering, ASilentDirectPathFallsBackToTheRelayWhenItIsUp) {
  Steered t;
  t.steering.moved();
  EXPECT_EQ(t.on_direct(1 * kS, 0), Step::stay) << "nothing in flight, nothing to wait for";
  EXPECT_EQ(t.steering.due(), UINT64_MAX);

  EXPECT_EQ(t.on_direct(2 * kS, 1200), Step::stay);
  EXPECT_EQ(t.steering.due(), 2 * kS + PathSteering::kDirectSilence);
  // An answer in time starts the wait over.
  t.steering.received(4 * kS);
  EXPECT_EQ(t.on_direct(4 * kS + kS / 2, 1200), Step::stay);
  EXPECT_EQ(t.on_direct(4 * kS + kS / 2 + PathSteering::kDirectSilence - 1, 1200), Step::stay);

  const ngtcp2_tstamp silent = 4 * kS + kS / 2 + PathSteering::kDirectSilence;
  EXPECT_EQ(t.on_direct(silent, 1200, false), Step::stay) << "the relay link is down";
  EXPECT_EQ(t.steering.due(), silent + PathSteering::kDirectSilence);
  ASSERT_EQ(t.on_direct(silent, 1200), Step::back_to_relay);
  // ngtcp2 refused the move: asked again later.
  t.steering.moved_back(silent, false);
  EXPECT_EQ(t.steering.due(), silent + PathSteering::kDirectSilence);
  // Moved back: the direct address that stopped answering is not probed again until it answers.
  ASSERT_EQ(t.on_direct(silent + 1, 1200), Step::back_to_relay);
  t.steering.moved_back(silent + 1, true);
  t.steering.moved();
  EXPECT_EQ(t.on_relay(silent + 2), Step::stay);
}

TEST(PathSteering, AConnectionThatStartedDirectIsNotSteered) {
  PathSteering s;
  EXPECT_EQ(s.next({}, 1 * kS, 1200, true), Step::stay);
  EXPECT_EQ(s.due(), UINT64_MAX);
}

}  // namespace
}  // namespace tarvo::net::detail

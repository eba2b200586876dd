#include "detail/path_steering.hpp"

namespace tarvo::net::detail {

void PathSteering::answered(const udp::endpoint& remote, ngtcp2_tstamp now) {
  answered_ = remote;
  answered_at_ = now;
  due_ = now;
}

PathSteering::Step PathSteering::next(const PacketPath& current, ngtcp2_tstamp now,
                                      std::uint64_t in_flight, bool relay_up) {
  due_ = UINT64_MAX;
  if (!relay_) return Step::stay;
  if (current == *relay_) return next_on_relay(now);
  return next_on_direct(now, in_flight, relay_up);
}

PathSteering::Step PathSteering::next_on_relay(ngtcp2_tstamp now) {
  awaiting_since_ = 0;
  // A probe's result comes through probe_result; one ngtcp2 dropped without a word is given up
  // after a while.
  if (probing_ && now < probe_started_ + kProbeGiveUp) {
    due_ = probe_started_ + kProbeGiveUp;
    return Step::stay;
  }
  probing_ = false;
  if (!answered_ || now > answered_at_ + kAnswerFresh) return Step::stay;
  if (now < next_probe_) {
    due_ = next_probe_;
    return Step::stay;
  }
  return Step::probe;
}

PathSteering::Step PathSteering::next_on_direct(ngtcp2_tstamp now, std::uint64_t in_flight,
                                                bool relay_up) {
  // Given up once packets in flight have waited long for any answer.
  if (in_flight == 0) {
    awaiting_since_ = 0;
    return Step::stay;
  }
  if (awaiting_since_ == 0 || last_received_ >= awaiting_since_) awaiting_since_ = now;
  if (now - awaiting_since_ < kDirectSilence) {
    due_ = awaiting_since_ + kDirectSilence;
    return Step::stay;
  }
  if (!relay_up) {
    due_ = now + kDirectSilence;
    return Step::stay;
  }
  return Step::back_to_relay;
}

void PathSteering::probe_started(ngtcp2_tstamp now, bool ok) {
  if (ok) {
    probing_ = true;
    probe_started_ = now;
    due_ = now + kProbeGiveUp;
    return;
  }
  // No spare connection id yet, or no migration now: tried again soon.
  next_probe_ = now + kRetryWait;
  due_ = next_probe_;
}

void PathSteering::moved_back(ngtcp2_tstamp now, bool ok) {
  if (!ok) {
    due_ = now + kDirectSilence;
    return;
  }
  awaiting_since_ = 0;
  answered_.reset();
}

void PathSteering::probe_result(const PacketPath& p, bool validated) {
  if (!relay_ || !probing_ || p == *relay_) return;
  probing_ = false;
  // A path that failed is probed again only once it answers a ping again.
  if (!validated && answered_ == p.remote) answered_.reset();
}

}  // namespace tarvo::net::detail

#pragma once
// Which path a relayed connection's dialler should be on: the relay until a direct address of the
// peer answered a ping and a probe (QUIC path validation) of it succeeded, and back to the relay
// once the direct path stops answering while the relay link is up. It decides only; the
// connection asks ngtcp2 and reports back. Runs on the endpoint's strand.

#include "detail/packet_sink.hpp"

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>

namespace tarvo::net::detail {

class PathSteering {
 public:
  // A direct address that answered a ping is worth a probe this long; a probe that could not start
  // (no spare connection id yet) is tried again this soon.
  static constexpr ngtcp2_duration kAnswerFresh = 10 * NGTCP2_SECONDS;
  static constexpr ngtcp2_duration kRetryWait = 1 * NGTCP2_SECONDS;
  // Far longer than any path validation takes.
  static constexpr ngtcp2_duration kProbeGiveUp = 60 * NGTCP2_SECONDS;
  // A direct path on which packets wait for an answer this long is given up for the relay.
  static constexpr ngtcp2_duration kDirectSilence = 3 * NGTCP2_SECONDS;

  enum class Step { stay, probe, back_to_relay };

  // Steers the connection that started on this relayed path; without one, nothing is steered.
  void start_on(const PacketPath& relay) { relay_ = relay; }
  const std::optional<PacketPath>& relay() const { return relay_; }

  // A direct address of the peer answered a ping.
  void answered(const udp::endpoint& remote, ngtcp2_tstamp now);
  // The address to probe after `next` said so.
  const udp::endpoint& probe_target() const { return *answered_; }

  // What to do now on `current`; `in_flight` (the bytes in flight) and `relay_up` (the relay link
  // is up) count only on a direct path.
  Step next(const PacketPath& current, ngtcp2_tstamp now, std::uint64_t in_flight, bool relay_up);
  // ngtcp2's answer to the probe or the move that `next` asked for.
  void probe_started(ngtcp2_tstamp now, bool ok);
  void moved_back(ngtcp2_tstamp now, bool ok);
  // The connection's current path changed.
  void moved() { awaiting_since_ = 0; }
  // A packet came in on the current path.
  void received(ngtcp2_tstamp now) { last_received_ = now; }
  void probe_result(const PacketPath& p, bool validated);

  // When `next` must be asked again.
  ngtcp2_tstamp due() const { return due_; }

 private:
  Step next_on_relay(ngtcp2_tstamp now);
  Step next_on_direct(ngtcp2_tstamp now, std::uint64_t in_flight, bool relay_up);

  std::optional<PacketPath> relay_;
  std::optional<udp::endpoint> answered_;  // the direct address that answered a ping last
  ngtcp2_tstamp answered_at_ = 0;
  bool probing_ = false;  // a validation of a direct path is under way
  ngtcp2_tstamp probe_started_ = 0;
  ngtcp2_tstamp next_probe_ = 0;      // no probe before then
  ngtcp2_tstamp last_received_ = 0;   // on the current path
  ngtcp2_tstamp awaiting_since_ = 0;  // packets in flight on a direct path with no answer since
  ngtcp2_tstamp due_ = UINT64_MAX;
};

}  // namespace tarvo::net::detail

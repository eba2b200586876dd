// A relayed connection's way to a direct path and back. Only a client may migrate, so the dialler
// of a connection that went through a relay probes (QUIC path validation) a direct address of the
// peer once it answered the endpoint's sealed ping, and moves when the probe validates; on a direct
// path that stops answering while the relay link is up it moves back to the relay at once. The
// peer follows the packets it receives.

#include "detail/clock.hpp"
#include "detail/conn_impl.hpp"
#include "detail/endpoint_impl.hpp"
#include "detail/ngtcp2_path.hpp"
#include "detail/relay_addrs.hpp"

#include <algorithm>

namespace tarvo::net::detail {
namespace {

// A direct address that answered a ping is worth a probe this long; a probe that could not start
// (no spare connection id yet) is tried again this soon.
constexpr ngtcp2_duration kAnswerFresh = 10 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kRetryWait = 1 * NGTCP2_SECONDS;
// Far longer than any path validation takes.
constexpr ngtcp2_duration kProbeGiveUp = 60 * NGTCP2_SECONDS;
// A direct path on which packets wait for an answer this long is given up for the relay.
constexpr ngtcp2_duration kDirectSilence = 3 * NGTCP2_SECONDS;

std::string text_of(const udp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

void ConnImpl::direct_path_answered(const udp::endpoint& remote) {
  auto& m = migration_;
  if (server_ || !m.relay || ep_->socket_for(remote) == nullptr) return;
  m.answered = remote;
  m.answered_at = now_ts();
  m.due = m.answered_at;
  schedule_flush();
}

void ConnImpl::steer_paths(ngtcp2_tstamp now) {
  auto& m = migration_;
  if (!m.relay || !handshake_done_ || phase_ != Phase::open) return;
  m.due = UINT64_MAX;
  if (path_ == *m.relay) {
    m.awaiting_since = 0;
    // A probe's result comes through on_path_validation; one ngtcp2 dropped without a word is
    // given up after a while.
    if (m.probing && now < m.probe_started + kProbeGiveUp) {
      m.due = m.probe_started + kProbeGiveUp;
      return;
    }
    m.probing = false;
    if (!m.answered || now > m.answered_at + kAnswerFresh) return;
    if (now < m.next_probe) {
      m.due = m.next_probe;
      return;
    }
    const udp::endpoint to = *m.answered;
    ngtcp2_path_storage ps;
    init_path(ps, {ep_->socket_for(to), to});
    const int rv = ngtcp2_conn_initiate_migration(conn_, &ps.path, now);
    if (rv == 0) {
      m.probing = true;
      m.probe_started = now;
      m.due = now + kProbeGiveUp;
      connection_log()->debug("connection to {}: probing direct path {}", remote_id_, text_of(to));
      return;
    }
    // No spare connection id yet, or no migration now: try again soon.
    connection_log()->debug("connection to {}: no probe of {}: {}", remote_id_, text_of(to), ngtcp2_strerror(rv));
    m.next_probe = now + kRetryWait;
    m.due = m.next_probe;
    return;
  }
  // On a direct path: it is given up once packets in flight have waited long for any answer.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.bytes_in_flight == 0) {
    m.awaiting_since = 0;
    return;
  }
  if (m.awaiting_since == 0 || m.last_received >= m.awaiting_since) m.awaiting_since = now;
  if (now - m.awaiting_since < kDirectSilence) {
    m.due = m.awaiting_since + kDirectSilence;
    return;
  }
  if (!ep_->relay_connected(m.relay->sink)) {
    m.due = now + kDirectSilence;
    return;
  }
  ngtcp2_path_storage ps;
  init_path(ps, *m.relay);
  const int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &ps.path, now);
  if (rv != 0) {
    connection_log()->debug("connection to {}: cannot go back to the relay: {}", remote_id_, ngtcp2_strerror(rv));
    m.due = now + kDirectSilence;
    return;
  }
  connection_log()->debug("connection to {}: direct path {} stopped answering, back to the relay", remote_id_,
               text_of(path_.remote));
  m.awaiting_since = 0;
  m.answered.reset();
  // ngtcp2 switched at once: the next flush sends on the relay.
  sync_path();
}

void ConnImpl::note_received(const PacketPath& path, ngtcp2_tstamp now) {
  if (migration_.relay && path == path_) migration_.last_received = now;
}

void ConnImpl::on_probe_result(const PacketPath& p, bool validated) {
  auto& m = migration_;
  if (!m.relay || !m.probing || p == *m.relay) return;
  m.probing = false;
  // A path that failed is probed again only once it answers a ping again.
  if (!validated && m.answered == p.remote) m.answered.reset();
}

}  // namespace tarvo::net::detail

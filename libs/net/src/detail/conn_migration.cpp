// A relayed connection's way to a direct path and back. Only a client may migrate, so the dialler
// of a connection that went through a relay probes the peer's direct addresses (QUIC path
// validation) and moves when one answers; on a direct path that stops answering while the relay
// link is up it moves back to the relay at once. The peer follows the packets it receives.

#include "detail/clock.hpp"
#include "detail/conn_impl.hpp"
#include "detail/endpoint_impl.hpp"
#include "detail/ngtcp2_path.hpp"
#include "detail/relay_addrs.hpp"
#include "tarvo/base/log.hpp"

#include <algorithm>

namespace tarvo::net::detail {
namespace {

// The first probe of the direct addresses comes this soon; after every failed one the wait doubles
// up to the longest.
constexpr ngtcp2_duration kFirstProbeWait = 1 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kLongestProbeWait = 16 * NGTCP2_SECONDS;
// A direct path on which packets wait for an answer this long is given up for the relay.
constexpr ngtcp2_duration kDirectSilence = 3 * NGTCP2_SECONDS;

auto& log() {
  static auto l = base::logger("tarvo_net::connection");
  return l;
}

std::string text_of(const udp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

void ConnImpl::set_direct_candidates(std::vector<udp::endpoint> remotes) {
  if (server_ || !RelayAddrs::is_virtual(path_.remote)) return;
  std::erase_if(remotes, [&](const udp::endpoint& r) { return ep_->socket_for(r) == nullptr; });
  if (remotes.empty()) return;
  migration_.relay = path_;
  migration_.candidates = std::move(remotes);
  migration_.probe_wait = kFirstProbeWait;
  migration_.next_probe = now_ts() + kFirstProbeWait;
  migration_.due = migration_.next_probe;
}

bool ConnImpl::may_migrate() const { return migration_.relay.has_value(); }

void ConnImpl::steer_paths(ngtcp2_tstamp now) {
  auto& m = migration_;
  if (!m.relay || !handshake_done_ || phase_ != Phase::open) return;
  m.due = UINT64_MAX;
  if (path_ == *m.relay) {
    m.awaiting_since = 0;
    if (m.probing) return;  // its validation result comes through on_path_validation
    if (now < m.next_probe) {
      m.due = m.next_probe;
      return;
    }
    const udp::endpoint to = m.candidates[m.next_candidate++ % m.candidates.size()];
    ngtcp2_path_storage ps;
    init_path(ps, {ep_->socket_for(to), to});
    const int rv = ngtcp2_conn_initiate_migration(conn_, &ps.path, now);
    if (rv == 0) {
      m.probing = true;
      log()->debug("connection to {}: probing direct path {}", remote_id_, text_of(to));
      return;
    }
    // No spare connection id yet, or no migration now: try again later.
    log()->debug("connection to {}: no probe of {}: {}", remote_id_, text_of(to), ngtcp2_strerror(rv));
    m.next_probe = now + m.probe_wait;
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
    log()->debug("connection to {}: cannot go back to the relay: {}", remote_id_, ngtcp2_strerror(rv));
    m.due = now + kDirectSilence;
    return;
  }
  log()->debug("connection to {}: direct path {} stopped answering, back to the relay", remote_id_,
               text_of(path_.remote));
  m.awaiting_since = 0;
  m.probe_wait = kFirstProbeWait;
  m.next_probe = now + m.probe_wait;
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
  const ngtcp2_tstamp now = now_ts();
  if (validated) {
    m.probe_wait = kFirstProbeWait;
  } else {
    m.probe_wait = std::min(m.probe_wait * 2, kLongestProbeWait);
  }
  m.next_probe = now + m.probe_wait;
}

}  // namespace tarvo::net::detail

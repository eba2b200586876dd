// A relayed connection's way to a direct path and back. Only a client may migrate, so the dialler
// of a connection that went through a relay probes (QUIC path validation) a direct address of the
// peer once it answered the endpoint's sealed ping, and moves when the probe validates; on a direct
// path that stops answering while the relay link is up it moves back to the relay at once. The
// peer follows the packets it receives.

#include "detail/clock.hpp"
#include "detail/conn_impl.hpp"
#include "detail/ngtcp2_path.hpp"
#include "detail/relay_addrs.hpp"

namespace tarvo::net::detail {
namespace {

std::string text_of(const udp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

void ConnImpl::direct_path_answered(const udp::endpoint& remote) {
  if (server_ || !steering_.relay() || host_->socket_for(remote) == nullptr) return;
  steering_.answered(remote, now_ts());
  schedule_flush();
}

void ConnImpl::steer_paths(ngtcp2_tstamp now) {
  if (!steering_.relay() || !handshake_done_ || phase_ != Phase::open) return;
  const PacketPath& relay = *steering_.relay();
  std::uint64_t in_flight = 0;
  bool relay_up = false;
  if (path_ != relay) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    in_flight = st.bytes_in_flight;
    relay_up = in_flight > 0 && host_->relay_connected(relay.sink);
  }
  switch (steering_.next(path_, now, in_flight, relay_up)) {
    case PathSteering::Step::stay: return;
    case PathSteering::Step::probe: {
      const udp::endpoint to = steering_.probe_target();
      ngtcp2_path_storage ps;
      init_path(ps, {host_->socket_for(to), to});
      const int rv = ngtcp2_conn_initiate_migration(conn_, &ps.path, now);
      steering_.probe_started(now, rv == 0);
      if (rv == 0)
        connection_log()->debug("connection to {}: probing direct path {}", remote_id_,
                                text_of(to));
      else
        connection_log()->debug("connection to {}: no probe of {}: {}", remote_id_, text_of(to),
                                ngtcp2_strerror(rv));
      return;
    }
    case PathSteering::Step::back_to_relay: {
      ngtcp2_path_storage ps;
      init_path(ps, relay);
      const int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &ps.path, now);
      steering_.moved_back(now, rv == 0);
      if (rv != 0) {
        connection_log()->debug("connection to {}: cannot go back to the relay: {}", remote_id_,
                                ngtcp2_strerror(rv));
        return;
      }
      connection_log()->debug(
          "connection to {}: direct path {} stopped answering, back to the relay", remote_id_,
          text_of(path_.remote));
      // ngtcp2 switched at once: the next flush sends on the relay.
      sync_path();
      return;
    }
  }
}

void ConnImpl::note_received(const PacketPath& path, ngtcp2_tstamp now) {
  if (steering_.relay() && path == path_) steering_.received(now);
}

}  // namespace tarvo::net::detail

/*
 * Creates QUIC connections on ngtcp2 for either side and handles what comes in for them. Each
 * factory builds a ConnImpl, creates the ngtcp2 connection from conn_config's settings, attaches a
 * GnuTLS session through start, then registers its ids in the host's table and publishes its
 * paths. read_packet feeds ngtcp2, or resends the kept close packet while closing. ngtcp2 calls
 * back into on_verify_peer, on_handshake_completed and the id hooks. A server's completed
 * handshake only sets admit_pending_; admit runs after ngtcp2_conn_read_pkt returns, moving the
 * connection from its half-open place to an incoming one and queuing it for accept().
 */
#include "detail/conn_impl.hpp"

#include "detail/clock.hpp"
#include "detail/conn_callbacks.hpp"
#include "detail/conn_config.hpp"
#include "detail/ngtcp2_path.hpp"
#include "detail/relay_addrs.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/post.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace tarvo::net::detail {
namespace {

// ngtcp2's GnuTLS glue reaches the connection through conn_ref_, whose user_data init_tls sets to
// this ConnImpl.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->raw();
}

int verify_peer(gnutls_session_t session) { return verify_peer_callback(session); }

// Used for the client's own id, its first destination id, and the server's own id.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, cid.datalen);
  return cid;
}

std::span<const std::uint8_t> cid_bytes(const ngtcp2_cid& cid) { return {cid.data, cid.datalen}; }

// Only a connection that starts on a relay moves between paths (to a direct one and back), so
// only it must keep to packets that a relay carries.
bool may_move_to_relay(const PacketPath& start) { return RelayAddrs::is_virtual(start.remote); }

}  // namespace

// sized_by_path_ is fixed here from the starting path alone: it is true only when that remote is a
// relay's virtual address.
ConnImpl::ConnImpl(std::shared_ptr<ConnHost> host, PacketPath path, bool server)
    : host_(std::move(host)),
      strand_(host_->strand()),
      path_(path),
      server_(server),
      sized_by_path_(may_move_to_relay(path)),
      window_(host_->transport().send_window),
      timer_(strand_) {
  // The starting path is known from the outset, unvalidated, with zero byte counters.
  known_.push_back({path, false, 0, 0});
}

// Either handle is still null when a factory returned an error before creating it.
ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

base::Result<std::shared_ptr<ConnImpl>> ConnImpl::make_client(std::shared_ptr<ConnHost> host,
                                                              PacketPath path, EndpointId expected,
                                                              std::string alpn) {
  // Built with new because the constructor is private.
  std::shared_ptr<ConnImpl> c(new ConnImpl(host, path, false));
  c->expected_ = expected;
  c->alpn_ = std::move(alpn);
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_cid dcid = random_cid();
  init_path(c->local_path_, path);
  // With no ServerStart the client offers no original id, Retry fields or stateless reset token.
  TARVO_TRY(config,
            conn_config(host->transport(), path.remote, c->sized_by_path_, std::nullopt));
  const ngtcp2_callbacks cb = make_callbacks(false);
  // ngtcp2_conn_client_new sets conn_ before start runs, since start's keep-alive call and
  // init_tls both use conn_.
  int rv =
      ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->local_path_.path, NGTCP2_PROTO_VER_V1,
                             &cb, &config.settings, &config.params, nullptr, c.get());
  if (rv != 0) return base::Error::msg("creating QUIC connection: {}", ngtcp2_strerror(rv));
  TARVO_CHECK(c->start({c->alpn_}));
  host->table().add(c);
  // Only the source id is ours to route by; the random destination id is the peer's.
  c->add_cid(cid_bytes(scid));
  // Through a relay, the dialler may find a direct path later and move there.
  if (may_move_to_relay(path)) c->steering_.start_on(path);
  c->publish_paths(true);
  return c;
}

base::Result<std::shared_ptr<ConnImpl>> ConnImpl::make_server(
    std::shared_ptr<ConnHost> host, PacketPath path, const ngtcp2_pkt_hd& hd,
    const std::optional<ngtcp2_cid>& odcid) {
  std::shared_ptr<ConnImpl> c(new ConnImpl(host, path, true));
  const ngtcp2_cid scid = random_cid();
  init_path(c->local_path_, path);
  TARVO_TRY(config, conn_config(host->transport(), path.remote, c->sized_by_path_,
                                ServerStart{hd, scid, odcid, host->reset_secret()}));
  const ngtcp2_callbacks cb = make_callbacks(true);
  // The client's source id becomes ours to send to, and the version follows the client's Initial.
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->local_path_.path, hd.version, &cb,
                                  &config.settings, &config.params, nullptr, c.get());
  if (rv != 0) return base::Error::msg("creating QUIC connection: {}", ngtcp2_strerror(rv));
  TARVO_CHECK(c->start(host->alpns()));
  host->table().add(c);
  // Retransmitted Initials still carry the client's first destination id.
  c->add_cid(cid_bytes(hd.dcid));
  c->add_cid(cid_bytes(scid));
  c->publish_paths(true);
  // The place is keyed by the peer's address and held until admit completes it or
  // release_half_open closes it.
  c->half_open_place_ = host->places().open_half(path.remote.address(), c);
  return c;
}

void ConnImpl::add_cid(std::span<const std::uint8_t> cid) { host_->table().add_cid(*this, cid); }

base::Result<void> ConnImpl::start(const std::vector<std::string>& alpns) {
  TARVO_CHECK(init_tls(alpns));
  // The interval in milliseconds becomes ngtcp2's nanoseconds: 15000 ms gives 15000 *
  // NGTCP2_MILLISECONDS.
  if (auto ka = host_->transport().keep_alive_interval)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(ka->count()) * NGTCP2_MILLISECONDS);
  return base::Ok{};
}

base::Result<void> ConnImpl::init_tls(const std::vector<std::string>& alpns) {
  // No session tickets: every handshake authenticates the peer's key afresh.
  const unsigned flags = (server_ ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&tls_, flags);
  if (rv < 0) return tls_error("creating TLS session", rv);
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
               : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return base::Error("configuring TLS session for QUIC");
  rv = gnutls_priority_set_direct(tls_, kTlsPriority, nullptr);
  if (rv < 0) return tls_error("setting TLS priorities", rv);
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, host_->tls().credentials());
  if (rv < 0) return tls_error("setting TLS credentials", rv);
  // A server demands a certificate too, so verify_peer authenticates the peer on both sides.
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  rv = gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return tls_error("setting protocol labels", rv);
  gnutls_session_set_verify_function(tls_, verify_peer);
  // conn_ref_ is a member because the session keeps its address for as long as it lives.
  conn_ref_ = {get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return base::Ok{};
}

// ---- reading -------------------------------------------------------------------------------

void ConnImpl::read_packet(const PacketPath& path, std::span<const std::uint8_t> pkt) {
  // Draining and gone connections send nothing more, not even the close.
  if (phase_ == Phase::gone || phase_ == Phase::draining) return;
  if (phase_ == Phase::closing) {
    // The peer has not seen our close yet. Answered at the 1st, 2nd, 4th, 8th... packet only, so
    // that a flood of packets at a closing connection draws few and small replies.
    ++packets_while_closing_;
    // x & (x - 1) is zero only for powers of two: the 4th packet gives 4 & 3 = 0 and a reply, the
    // 3rd gives 3 & 2 = 2 and none.
    const bool power_of_two = (packets_while_closing_ & (packets_while_closing_ - 1)) == 0;
    if (power_of_two && !close_packet_.empty()) send_packets(path, close_packet_, close_packet_.size());
    return;
  }
  ngtcp2_path_storage ps;
  init_path(ps, path);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, pkt.data(), pkt.size(), now_ts());
  // Any read error closes the connection through fail, with no counting or admission.
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Bytes and the receive time count only for a packet ngtcp2 accepted.
  count_path_bytes(path, 0, pkt.size());
  note_received(path, now_ts());
  // Admission waits until here so that a refusal's close_transport runs outside ngtcp2's callback.
  if (admit_pending_) {
    admit_pending_ = false;
    admit();
  }
}

void ConnImpl::admit() {
  auto& places = host_->places();
  if (half_open_place_) places.complete_half(*half_open_place_);
  // A missing place means the peer or the endpoint is at its limit; the reason it gives becomes
  // the close reason.
  const auto place = places.open_incoming(remote_id_, path_.remote.address(), shared_from_this(),
                                          std::chrono::steady_clock::now());
  if (!place.place) {
    close_transport(NGTCP2_CONNECTION_REFUSED, place.refused);
    return;
  }
  incoming_place_ = place.place;
  // The peer's first stream may have come with the end of the handshake.
  if (in_use_) places.in_use(*incoming_place_);
  host_->queue_incoming(shared_from_this());
}

void ConnImpl::note_in_use() {
  if (in_use_) return;
  in_use_ = true;
  if (incoming_place_) host_->places().in_use(*incoming_place_);
}

void ConnImpl::note_progress(std::uint64_t bytes) {
  if (!incoming_place_) return;
  progress_bytes_ += bytes;
  // progress_bytes_ keeps growing past the threshold until a report goes out, so no bytes are lost
  // while the one-second gate holds.
  if (progress_bytes_ < host_->limits().progress_bytes) return;
  // Told at most once a second: the place is judged over seconds, and this runs on every read.
  const auto now = std::chrono::steady_clock::now();
  if (now - progress_told_ < std::chrono::seconds(1)) return;
  progress_told_ = now;
  progress_bytes_ = 0;
  host_->places().moved(*incoming_place_, now);
}

void ConnImpl::release_half_open() {
  if (!half_open_place_) return;
  host_->places().close_half(*half_open_place_);
  half_open_place_.reset();
}

// Releases both places; each is reset after closing, so a second call does nothing.
void ConnImpl::release_slots() {
  release_half_open();
  if (incoming_place_) {
    host_->places().close_incoming(*incoming_place_);
    incoming_place_.reset();
  }
}

int ConnImpl::on_stateless_reset() {
  // Only recorded; returning 0 lets ngtcp2 go on with its own handling of the reset.
  reset_received_ = true;
  return 0;
}

int ConnImpl::on_verify_peer() {
  // A client must get the key it dialled (expected_); a server, with no expected_, takes any valid
  // key as the remote id.
  auto id = peer_endpoint_id(tls_);
  if (!id) {
    auth_error_ = id.error().message();
    // This GnuTLS error ends the handshake; auth_error_ keeps the readable reason.
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (expected_ && *id != *expected_) {
    auth_error_ = fmt::format("peer key mismatch: dialled {}, answered by {}", *expected_, *id);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  remote_id_ = *id;
  return 0;
}

int ConnImpl::on_handshake_completed() {
  // A client already holds the one label it offered; only a server learns which of its labels was
  // chosen.
  if (server_) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) == 0)
      alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  handshake_done_ = true;
  // Waiters on state_changed_ see the open phase before they wake.
  phase_ = Phase::open;
  paths_changed_ = true;  // the handshake's path is validated now
  // Counted and queued once ngtcp2 is done with the packet: a refusal closes the connection.
  if (server_) admit_pending_ = true;
  // Both ends of a relayed connection look for a direct path around the relay.
  if (may_move_to_relay(path_)) host_->relayed_open(shared_from_this());
  state_changed_.notify_all();
  return 0;
}

int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  const auto& secret = host_->reset_secret();
  // The token is keyed by the endpoint's reset secret, as conn_config does for the server's first
  // id.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  add_cid(cid_bytes(*cid));
  return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
  // The table stops routing by an id once ngtcp2 retires it.
  host_->table().retire_cid(*this, cid_bytes(*cid));
  return 0;
}

ConnRef::~ConnRef() {
  // Posted because close_app must run on the strand while the handle may be dropped on any thread;
  // the lambda's shared_ptr copy keeps the connection alive until the close runs.
  boost::asio::post(c_->strand(), [c = c_] { c->close_app(0, ""); });
}

}  // namespace tarvo::net::detail

#include "detail/conn_impl.hpp"

#include "detail/call_on_strand.hpp"
#include "detail/clock.hpp"
#include "detail/conn_callbacks.hpp"
#include "detail/conn_config.hpp"
#include "detail/endpoint_impl.hpp"
#include "detail/ngtcp2_path.hpp"
#include "detail/relay_addrs.hpp"
#include "direct/direct_paths.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/net/relay/wire.hpp"

#include <boost/asio/post.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

namespace tarvo::net::detail {
namespace {

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->raw();
}

int verify_peer(gnutls_session_t session) { return verify_peer_callback(session); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = EndpointImpl::kCidLen;
  randombytes_buf(cid.data, cid.datalen);
  return cid;
}

std::span<const std::uint8_t> cid_bytes(const ngtcp2_cid& cid) { return {cid.data, cid.datalen}; }

// Only a connection that starts on a relay moves between paths (to a direct one and back), so
// only it must keep to packets that a relay carries.
bool may_move_to_relay(const PacketPath& start) { return RelayAddrs::is_virtual(start.remote); }

}  // namespace

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, PacketPath path, bool server)
    : ep_(std::move(ep)),
      path_(path),
      server_(server),
      sized_by_path_(may_move_to_relay(path)),
      window_(ep_->transport().send_window),
      timer_(ep_->strand()) {
  known_.push_back({path, false, 0, 0});
}

ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

const base::Executor& ConnImpl::strand() const { return ep_->strand(); }

base::Result<std::shared_ptr<ConnImpl>> ConnImpl::make_client(std::shared_ptr<EndpointImpl> ep,
                                                              PacketPath path,
                                                              EndpointId expected,
                                                              std::string alpn) {
  std::shared_ptr<ConnImpl> c(new ConnImpl(ep, path, false));
  c->expected_ = expected;
  c->alpn_ = std::move(alpn);
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_cid dcid = random_cid();
  init_path(c->local_path_, path);
  TARVO_TRY(config, conn_config(ep->transport(), path.remote, c->sized_by_path_, std::nullopt));
  const ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->local_path_.path, NGTCP2_PROTO_VER_V1,
                                  &cb, &config.settings, &config.params, nullptr, c.get());
  if (rv != 0) return base::Error::msg("creating QUIC connection: {}", ngtcp2_strerror(rv));
  TARVO_CHECK(c->start({c->alpn_}));
  c->add_cid(cid_bytes(scid));
  // Through a relay, the dialler may find a direct path later and move there.
  if (may_move_to_relay(path)) c->migration_.relay = path;
  ep->add_conn(c);
  c->publish_paths(true);
  return c;
}

base::Result<std::shared_ptr<ConnImpl>> ConnImpl::make_server(std::shared_ptr<EndpointImpl> ep,
                                                              PacketPath path,
                                                              const ngtcp2_pkt_hd& hd,
                                                              const std::optional<ngtcp2_cid>& odcid) {
  std::shared_ptr<ConnImpl> c(new ConnImpl(ep, path, true));
  const ngtcp2_cid scid = random_cid();
  init_path(c->local_path_, path);
  TARVO_TRY(config, conn_config(ep->transport(), path.remote, c->sized_by_path_,
                                ServerStart{hd, scid, odcid, ep->reset_secret()}));
  const ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->local_path_.path, hd.version,
                                  &cb, &config.settings, &config.params, nullptr, c.get());
  if (rv != 0) return base::Error::msg("creating QUIC connection: {}", ngtcp2_strerror(rv));
  TARVO_CHECK(c->start(ep->alpns()));
  // Retransmitted Initials still carry the client's first destination id.
  c->add_cid(cid_bytes(hd.dcid));
  c->add_cid(cid_bytes(scid));
  ep->add_conn(c);
  c->publish_paths(true);
  c->half_open_place_ = ep->admission().open_half(path.remote.address());
  ep->remember_place(*c->half_open_place_, c);
  return c;
}

void ConnImpl::add_cid(std::span<const std::uint8_t> cid) {
  cids_.push_back(CidKey::of(cid));
  ep_->register_cid(cid, shared_from_this());
}

base::Result<void> ConnImpl::start(const std::vector<std::string>& alpns) {
  TARVO_CHECK(init_tls(alpns));
  if (auto ka = ep_->transport().keep_alive_interval)
    ngtcp2_conn_set_keep_alive_timeout(conn_,
                                       static_cast<ngtcp2_duration>(ka->count()) * NGTCP2_MILLISECONDS);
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
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->tls().credentials());
  if (rv < 0) return tls_error("setting TLS credentials", rv);
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  rv = gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return tls_error("setting protocol labels", rv);
  gnutls_session_set_verify_function(tls_, verify_peer);
  conn_ref_ = {get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return base::Ok{};
}

// ---- reading -------------------------------------------------------------------------------

void ConnImpl::read_packet(const PacketPath& path, std::span<const std::uint8_t> pkt) {
  if (phase_ == Phase::gone || phase_ == Phase::draining) return;
  if (phase_ == Phase::closing) {
    // The peer has not seen our close yet. Answered at the 1st, 2nd, 4th, 8th... packet only, so
    // that a flood of packets at a closing connection draws few and small replies.
    ++packets_while_closing_;
    const bool power_of_two = (packets_while_closing_ & (packets_while_closing_ - 1)) == 0;
    if (power_of_two && !close_packet_.empty()) send_packets(path, close_packet_, close_packet_.size());
    return;
  }
  ngtcp2_path_storage ps;
  init_path(ps, path);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv != 0) {
    fail(rv);
    return;
  }
  count_path_bytes(path, 0, pkt.size());
  note_received(path, now_ts());
  if (admit_pending_) {
    admit_pending_ = false;
    admit();
  }
  ep_->mark_dirty(shared_from_this());
}

void ConnImpl::admit() {
  auto& admission = ep_->admission();
  if (half_open_place_) admission.complete_half(*half_open_place_);
  const auto from = path_.remote.address();
  const bool trusted = ep_->trusts(remote_id_);
  const auto now = std::chrono::steady_clock::now();
  const auto room = admission.room_for_incoming(remote_id_, from, trusted, now);
  if (room.refused) {
    close_transport(NGTCP2_CONNECTION_REFUSED, *room.refused);
    return;
  }
  if (room.evict) ep_->evict_place(*room.evict, kTooManyConnections);
  incoming_place_ = admission.open_incoming(remote_id_, from, trusted, now);
  ep_->remember_place(*incoming_place_, shared_from_this());
  // The peer's first stream may have come with the end of the handshake.
  if (in_use_) admission.in_use(*incoming_place_);
  ep_->queue_incoming(shared_from_this());
}

void ConnImpl::note_in_use() {
  if (in_use_) return;
  in_use_ = true;
  if (incoming_place_) ep_->admission().in_use(*incoming_place_);
}

void ConnImpl::note_progress(std::uint64_t bytes) {
  if (!incoming_place_) return;
  progress_bytes_ += bytes;
  if (progress_bytes_ < ep_->options().limits.progress_bytes) return;
  // Told at most once a second: the place is judged over seconds, and this runs on every read.
  const auto now = std::chrono::steady_clock::now();
  if (now - progress_told_ < std::chrono::seconds(1)) return;
  progress_told_ = now;
  progress_bytes_ = 0;
  ep_->admission().moved(*incoming_place_, now);
}

void ConnImpl::release_half_open() {
  if (!half_open_place_) return;
  ep_->forget_place(*half_open_place_);
  ep_->admission().close_half(*half_open_place_);
  half_open_place_.reset();
}

void ConnImpl::release_slots() {
  release_half_open();
  if (incoming_place_) {
    ep_->forget_place(*incoming_place_);
    ep_->admission().close_incoming(*incoming_place_);
    incoming_place_.reset();
  }
}

int ConnImpl::on_stateless_reset() {
  reset_received_ = true;
  return 0;
}

int ConnImpl::on_verify_peer() {
  auto id = peer_endpoint_id(tls_);
  if (!id) {
    auth_error_ = id.error().message();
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
  if (server_) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) == 0)
      alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  handshake_done_ = true;
  phase_ = Phase::open;
  paths_changed_ = true;  // the handshake's path is validated now
  // Counted and queued once ngtcp2 is done with the packet: a refusal closes the connection.
  if (server_) admit_pending_ = true;
  // Both ends of a relayed connection look for a direct path around the relay.
  if (may_move_to_relay(path_)) ep_->direct().add_conn(shared_from_this());
  state_changed_.notify_all();
  return 0;
}

int ConnImpl::on_stream_data(std::uint32_t flags, std::int64_t id,
                             std::span<const std::uint8_t> data) {
  auto s = stream(id);
  if (!s || s->read_shut) return 0;
  // A frame with only a FIN carries no bytes (and may carry no pointer either).
  if (!data.empty() && s->recv.size() == 0 && s->reader_got < s->reader_room.size()) {
    const std::size_t n = std::min(data.size(), s->reader_room.size() - s->reader_got);
    std::memcpy(s->reader_room.data() + s->reader_got, data.data(), n);
    s->reader_got += n;
    data = data.subspan(n);
  }
  s->recv.append(data);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->readable.notify_all();
  return 0;
}

int ConnImpl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = stream(id);
  if (!s) return 0;
  const std::uint64_t freed = s->send.ack_to(offset + len);
  if (freed) note_progress(freed);
  if (window_.acked(*s, freed)) writable_.notify_all();
  if (freed && s->acked_watch) s->acked_watch(s->send.acked());
  return 0;
}

int ConnImpl::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    peer_opened_stream_ = true;
    note_in_use();
    if (stream_deadline_) stream_deadline_->cancel();
  }
  auto s = std::make_shared<StreamState>(id);
  streams_.emplace(id, s);
  incoming_.push_back(s);
  incoming_changed_.notify_all();
  return 0;
}

int ConnImpl::on_stream_close(std::int64_t id) {
  auto s = stream(id);
  if (s) {
    s->closed = true;
    // Bytes dropped with a closed stream were never acknowledged.
    s->acked_watch = nullptr;
    window_.release(*s);
    s->send.clear();
    streams_.erase(id);
    s->readable.notify_all();
    writable_.notify_all();
  }
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id))
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int ConnImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto s = stream(id)) {
    s->reset_by_peer = code;
    s->readable.notify_all();
  }
  return 0;
}



void ConnImpl::on_peer_stopped(StreamState& s) {
  // The peer's STOP_SENDING made ngtcp2 reset the stream: its unacknowledged bytes will never be
  // acknowledged, so they leave the connection's send window now instead of blocking every other
  // stream's writes. ngtcp2 of this version does not tell the code.
  s.stopped_by_peer = true;
  window_.release(s);
  writable_.notify_all();
}

int ConnImpl::on_extend_max_stream_data(std::int64_t id) {
  if (auto s = stream(id)) enqueue(*s);
  return 0;
}

int ConnImpl::on_extend_max_local_streams_bidi() {
  streams_available_.notify_all();
  return 0;
}

int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret().data(),
                                                   ep_->reset_secret().size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  add_cid(cid_bytes(*cid));
  return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
  const CidKey key = CidKey::of(cid_bytes(*cid));
  std::erase(cids_, key);
  ep_->unregister_cid(cid_bytes(*cid));
  return 0;
}

// ---- closing -------------------------------------------------------------------------------

void ConnImpl::fail(int liberr) {
  if (phase_ == Phase::gone || close_reason_) return;
  const ngtcp2_tstamp linger = 3 * ngtcp2_conn_get_pto(conn_);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      CloseReason r;
      r.by_peer = true;
      r.code = cc.error_code;
      r.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        r.kind = CloseReason::Kind::application;
      else if (!handshake_done_)
        r.kind = CloseReason::Kind::handshake_failed;
      else
        r.kind = CloseReason::Kind::transport;
      if (r.kind == CloseReason::Kind::handshake_failed && r.reason.empty())
        r.reason = fmt::format("refused by peer (error {:#x})", cc.error_code);
      if (reset_received_) r = {CloseReason::Kind::stateless_reset, true, 0, {}};
      phase_ = Phase::draining;
      finish_close(std::move(r), linger);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      finish_close({CloseReason::Kind::timed_out, false, 0, {}}, 0);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish_close({CloseReason::Kind::handshake_failed, false, 0, "handshake timed out"}, 0);
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish_close({CloseReason::Kind::transport, false, 0, "connection dropped"}, 0);
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  const ngtcp2_ssize n = send_close_packet(cc);
  CloseReason r;
  if (!handshake_done_) {
    r.kind = CloseReason::Kind::handshake_failed;
    r.reason = auth_error_ ? *auth_error_ : fmt::format("TLS: {}", ngtcp2_strerror(liberr));
  } else {
    r.kind = CloseReason::Kind::transport;
    r.code = cc.error_code;
    r.reason = ngtcp2_strerror(liberr);
  }
  phase_ = Phase::closing;
  finish_close(std::move(r), n > 0 ? linger : 0);
}

void ConnImpl::close_app(std::uint64_t code, std::string_view reason) {
  close_locally(CloseReason::Kind::application, code, reason);
}

void ConnImpl::close_transport(std::uint64_t code, std::string_view reason) {
  close_locally(CloseReason::Kind::transport, code, reason);
}

void ConnImpl::close_locally(CloseReason::Kind kind, std::uint64_t code, std::string_view reason) {
  if (phase_ == Phase::gone || close_reason_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(reason.data());
  if (kind == CloseReason::Kind::application)
    ngtcp2_connection_close_error_set_application_error(&cc, code, bytes, reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&cc, code, bytes, reason.size());
  const ngtcp2_ssize n = send_close_packet(cc);
  phase_ = Phase::closing;
  finish_close({kind, false, code, std::string(reason)}, n > 0 ? 3 * ngtcp2_conn_get_pto(conn_) : 0);
}

void ConnImpl::require_stream_within(std::chrono::milliseconds timeout) {
  if (peer_opened_stream_ || close_reason_ || phase_ == Phase::gone) return;
  if (!stream_deadline_) stream_deadline_.emplace(strand());
  stream_deadline_->expires_after(timeout);
  stream_deadline_->async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock(); self && !self->peer_opened_stream_)
      self->close_transport(NGTCP2_NO_ERROR, "no stream opened in time");
  });
}

void ConnImpl::close_for_shutdown(std::string_view reason) {
  close_app(0, reason);
  {
    std::lock_guard lock(shared_mu_);
    if (shared_close_ && !shared_close_->by_peer)
      shared_close_->kind = CloseReason::Kind::endpoint_closed;
  }
  if (close_reason_ && !close_reason_->by_peer)
    close_reason_->kind = CloseReason::Kind::endpoint_closed;
  forget();
}

void ConnImpl::abandon() {
  if (phase_ == Phase::gone) return;
  if (!close_reason_) finish_close({CloseReason::Kind::handshake_failed, false, 0, "abandoned"}, 0);
  forget();
}

void ConnImpl::abort_handshake(std::string reason) {
  if (phase_ != Phase::handshake || close_reason_) return;
  finish_close({CloseReason::Kind::handshake_failed, false, 0, std::move(reason)}, 0);
}

void ConnImpl::finish_close(CloseReason reason, ngtcp2_tstamp linger) {
  // A closing connection holds no place among the handshakes or the open connections.
  release_slots();
  if (stream_deadline_) stream_deadline_->cancel();
  if (!close_reason_) {
    close_reason_ = std::move(reason);
    std::lock_guard lock(shared_mu_);
    shared_close_ = close_reason_;
  }
  wake_all();
  if (linger == 0) {
    forget();
    return;
  }
  // Stay reachable for a few round trips so that a lost close can be answered again.
  armed_expiry_ = 0;  // the timer now belongs to the close
  timer_.expires_after(std::chrono::nanoseconds(linger));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->forget();
  });
}

void ConnImpl::forget() {
  if (phase_ == Phase::gone) return;
  phase_ = Phase::gone;
  timer_.cancel();
  release_slots();
  auto self = shared_from_this();  // the endpoint may hold the last other reference
  ep_->forget_conn(*this);
  sendq_.clear();
  path_state_->close();
  wake_all();
}

void ConnImpl::wake_all() {
  state_changed_.notify_all();
  incoming_changed_.notify_all();
  writable_.notify_all();
  streams_available_.notify_all();
  for (auto& [id, s] : streams_) s->readable.notify_all();
  for (auto& s : incoming_) s->readable.notify_all();
}

std::optional<CloseReason> ConnImpl::close_reason() const {
  std::lock_guard lock(shared_mu_);
  return shared_close_;
}

base::Error ConnImpl::closed_error() const {
  return base::Error(close_reason_ ? close_reason_->to_string() : std::string("connection closed"));
}

std::vector<PathInfo> ConnImpl::paths() const {
  std::lock_guard lock(shared_mu_);
  return shared_paths_;
}

base::Task<CloseReason> ConnImpl::wait_closed() {
  auto self = shared_from_this();
  while (!close_reason_) co_await state_changed_.wait();
  co_return *close_reason_;
}

std::shared_ptr<StreamState> ConnImpl::stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ---- stream operations ---------------------------------------------------------------------
// Each runs in its caller's coroutine: its steps hop to the strand (call_on_strand), and where a step
// must wait, the caller parks on the notification past the generation the step saw.

base::Task<base::Result<std::shared_ptr<StreamState>>> ConnImpl::open_bi() {
  auto self = shared_from_this();
  using R = base::Result<std::shared_ptr<StreamState>>;
  for (;;) {
    auto step = co_await call_on_strand(strand(), [this]() -> Step<R> {
      if (close_reason_ || phase_ == Phase::gone) return {closed_error()};
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamState>(id);
        streams_.emplace(id, s);
        note_in_use();
        return {std::move(s)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        return {base::Error::msg("opening stream: {}", ngtcp2_strerror(rv))};
      return {std::nullopt, streams_available_.generation()};
    });
    if (step.result) co_return std::move(*step.result);
    co_await streams_available_.wait_since(step.seen);
  }
}

base::Task<base::Result<std::shared_ptr<StreamState>>> ConnImpl::accept_bi() {
  auto self = shared_from_this();
  using R = base::Result<std::shared_ptr<StreamState>>;
  for (;;) {
    auto step = co_await call_on_strand(strand(), [this]() -> Step<R> {
      if (!incoming_.empty()) {
        auto s = incoming_.front();
        incoming_.pop_front();
        return {std::move(s)};
      }
      if (close_reason_ || phase_ == Phase::gone) return {closed_error()};
      return {std::nullopt, incoming_changed_.generation()};
    });
    if (step.result) co_return std::move(*step.result);
    co_await incoming_changed_.wait_since(step.seen);
  }
}

std::optional<base::Error> ConnImpl::write_refused(const StreamState& s) const {
  if (close_reason_ || phase_ == Phase::gone) return closed_error();
  if (s.stopped_by_peer) return base::Error("stream stopped by peer");
  if (s.fin_requested) return base::Error("stream already finished");
  if (s.closed) return base::Error("stream closed");
  return std::nullopt;
}

base::Task<base::Result<void>> ConnImpl::write(std::shared_ptr<StreamState> s,
                                               std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t off = 0;
  for (;;) {
    auto step = co_await call_on_strand(strand(), [&]() -> Step<base::Result<void>> {
      while (off < data.size()) {
        if (auto refused = write_refused(*s)) return {std::move(*refused)};
        const std::size_t n = window_.take_some(data.size() - off);
        if (n == 0) return {std::nullopt, writable_.generation()};
        s->send.append(data.subspan(off, n));
        off += n;
        enqueue(*s);
        schedule_flush();
      }
      return {base::Ok{}};
    });
    if (step.result) co_return std::move(*step.result);
    co_await writable_.wait_since(step.seen);
  }
}

base::Task<base::Result<void>> ConnImpl::write_owned(std::shared_ptr<StreamState> s, Chunk data) {
  auto self = shared_from_this();
  // Bytes that never fit the window at once go the copying way, piece by piece.
  if (!window_.fits(data.size())) {
    auto copying = write(s, data.data());
    co_return co_await std::move(copying);
  }
  for (;;) {
    auto step = co_await call_on_strand(strand(), [&]() -> Step<base::Result<void>> {
      if (auto refused = write_refused(*s)) return {std::move(*refused)};
      if (!window_.take_all(data.size())) return {std::nullopt, writable_.generation()};
      s->send.append_owned(std::move(data));
      enqueue(*s);
      schedule_flush();
      return {base::Ok{}};
    });
    if (step.result) co_return std::move(*step.result);
    co_await writable_.wait_since(step.seen);
  }
}

base::Result<void> ConnImpl::finish(StreamState& s) {
  if (close_reason_ || phase_ == Phase::gone) return closed_error();
  if (s.stopped_by_peer) return base::Error("stream stopped by peer");
  if (s.closed) return base::Error("stream closed");
  if (s.fin_requested) return base::Ok{};
  s.fin_requested = true;
  enqueue(s);
  schedule_flush();
  return base::Ok{};
}

void ConnImpl::consumed(StreamState& s, std::size_t n) {
  if (n == 0 || phase_ == Phase::gone) return;
  note_progress(n);
  if (!s.closed) {
    if (const int rv = ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n); rv != 0) {
      fail(rv);
      return;
    }
  }
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

std::size_t ConnImpl::take_room(StreamState& s) {
  const std::size_t got = s.reader_got;
  s.reader_room = {};
  s.reader_got = 0;
  consumed(s, got);
  return got;
}

base::Task<base::Result<std::size_t>> ConnImpl::read(std::shared_ptr<StreamState> s,
                                                     std::span<std::uint8_t> out, bool exact) {
  namespace asio = boost::asio;
  auto self = shared_from_this();
  using R = base::Result<std::size_t>;
  // A cancelled coroutine throws at its next wait, which would leave the room behind with bytes in
  // it: this read looks at the cancellation itself and always takes its room back.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::size_t done = 0;
  for (;;) {
    auto step = co_await call_on_strand(strand(), [&]() -> Step<R> {
      // What arrived in the room while the reader waited.
      done += take_room(*s);
      const std::size_t n = s->recv.take(out.subspan(done));
      done += n;
      // Bytes read free room in the windows; ngtcp2 tells the peer when it is worth it.
      consumed(*s, n);
      if (done == out.size()) return {done};
      if (!exact && done > 0) return {done};
      if (s->fin_received) {
        if (!exact) return {std::size_t{0}};
        return {base::Error::msg("stream ended after {} of {} bytes", done, out.size())};
      }
      // A stream stopped here says so, whatever the peer answered to the stop meanwhile.
      if (s->read_shut) return {base::Error("stream stopped")};
      if (s->reset_by_peer)
        return {base::Error::msg("stream reset by peer with code {}", *s->reset_by_peer)};
      if (close_reason_ || phase_ == Phase::gone) return {closed_error()};
      if (s->closed) return {base::Error("stream closed")};
      // Bytes that arrive meanwhile land in the room left; they count as read also when the wait
      // is cancelled, and a read_some then hands them over instead of the cancellation.
      s->reader_room = out.subspan(done);
      s->reader_got = 0;
      return {std::nullopt, s->readable.generation()};
    });
    if (step.result) {
      co_await asio::this_coro::throw_if_cancelled(throws);
      co_return std::move(*step.result);
    }
    std::exception_ptr cancelled;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      cancelled = std::make_exception_ptr(
          boost::system::system_error(asio::error::operation_aborted));
    } else {
      try {
        co_await s->readable.wait_since(step.seen);
      } catch (...) {
        cancelled = std::current_exception();
      }
    }
    if (cancelled) {
      auto got = co_await call_on_strand(strand(), [&] { return take_room(*s); });
      done += got;
      co_await asio::this_coro::throw_if_cancelled(throws);
      if (!exact && done > 0) co_return done;
      std::rethrow_exception(cancelled);
    }
  }
}

void ConnImpl::reset_stream(StreamState& s, std::uint64_t code) {
  if (s.closed || phase_ == Phase::gone || (s.fin_requested && s.fin_sent && !s.send.unacked()))
    return;
  if (const int rv = ngtcp2_conn_shutdown_stream_write(conn_, s.id, code); rv != 0) {
    fail(rv);
    return;
  }
  s.fin_requested = true;
  s.fin_sent = true;
  schedule_flush();
}

void ConnImpl::stop_stream(StreamState& s, std::uint64_t code) {
  if (s.read_shut || s.fin_received) return;
  s.read_shut = true;
  // A read waiting here ends now rather than when the peer answers, if it ever does.
  s.readable.notify_all();
  if (s.closed || phase_ == Phase::gone) return;
  if (const int rv = ngtcp2_conn_shutdown_stream_read(conn_, s.id, code); rv != 0) {
    fail(rv);
    return;
  }
  // Unread bytes go back to the connection's window.
  ngtcp2_conn_extend_max_offset(conn_, s.recv.size());
  s.recv.clear();
  schedule_flush();
}

ConnRef::~ConnRef() {
  boost::asio::post(c_->strand(), [c = c_] { c->close_app(0, ""); });
}

}  // namespace tarvo::net::detail

// A connection's end: closed here or by the peer, failed, timed out or dropped; the lingering
// that answers a lost close again, and the forgetting once it is over.

#include "detail/clock.hpp"
#include "detail/conn_impl.hpp"

namespace tarvo::net::detail {

// Turns an ngtcp2 error into the connection's end. Draining means the peer sent a close, so its
// code and reason are read back and nothing is sent. Idle close, handshake timeout and a dropped
// connection end at once. Any other error writes a close packet of our own. Once a reason is
// recorded or the connection is gone, later failures are ignored, so the first cause wins.
void ConnImpl::fail(int liberr) {
  if (phase_ == Phase::gone || close_reason_) return;
  // The connection lingers for three probe timeouts; for example, a PTO of 100 ms keeps it
  // reachable for 300 ms.
  const ngtcp2_tstamp linger = 3 * ngtcp2_conn_get_pto(conn_);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      CloseReason r;
      r.by_peer = true;
      r.code = cc.error_code;
      r.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      // A transport close that arrives before the handshake is done is reported as a failed
      // handshake rather than as a transport error.
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        r.kind = CloseReason::Kind::application;
      else if (!handshake_done_)
        r.kind = CloseReason::Kind::handshake_failed;
      else
        r.kind = CloseReason::Kind::transport;
      if (r.kind == CloseReason::Kind::handshake_failed && r.reason.empty())
        r.reason = fmt::format("refused by peer (error {:#x})", cc.error_code);
      // When a stateless reset was received, it replaces everything read from the close error
      // above.
      if (reset_received_) r = {CloseReason::Kind::stateless_reset, true, 0, {}};
      phase_ = Phase::draining;
      finish_close(std::move(r), linger);
      return;
    }
    // These three end without sending a packet and without lingering.
    case NGTCP2_ERR_IDLE_CLOSE:
      finish_close({CloseReason::Kind::timed_out, false, 0, {}}, 0);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish_close({CloseReason::Kind::handshake_failed, false, 0, "handshake timed out"}, 0);
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish_close({CloseReason::Kind::transport, false, 0, "connection dropped"}, 0);
      return;
    default: break;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  // A crypto error is reported as the TLS alert the session raised; any other error is mapped from
  // the library code.
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  const ngtcp2_ssize n = send_close_packet(cc);
  CloseReason r;
  if (!handshake_done_) {
    r.kind = CloseReason::Kind::handshake_failed;
    // Before the handshake is done, a recorded auth_error_ is preferred over the library's generic
    // text.
    r.reason = auth_error_ ? *auth_error_ : fmt::format("TLS: {}", ngtcp2_strerror(liberr));
  } else {
    r.kind = CloseReason::Kind::transport;
    r.code = cc.error_code;
    r.reason = ngtcp2_strerror(liberr);
  }
  phase_ = Phase::closing;
  // The connection lingers only if a close packet was written; with n at 0 or below there is
  // nothing to answer again.
  finish_close(std::move(r), n > 0 ? linger : 0);
}

void ConnImpl::close_app(std::uint64_t code, std::string_view reason) {
  close_locally(CloseReason::Kind::application, code, reason);
}

void ConnImpl::close_transport(std::uint64_t code, std::string_view reason) {
  close_locally(CloseReason::Kind::transport, code, reason);
}

// Uses the same guard as fail. The reason bytes go into the close frame and are also copied into
// the recorded CloseReason.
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
  finish_close({kind, false, code, std::string(reason)},
               n > 0 ? 3 * ngtcp2_conn_get_pto(conn_) : 0);
}

// expires_after cancels any pending wait, so a second call replaces the earlier deadline. The
// handler holds only a weak pointer, so the timer does not keep the connection alive. A cancelled
// wait reports an error and does nothing.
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

// Closes with code 0, then relabels a locally made close as endpoint_closed in both the strand
// copy and the shared copy; a close by the peer keeps its kind. It forgets at once and does not
// linger.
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

// Records a reason if there is none yet, then forgets even while the connection is still
// lingering.
void ConnImpl::abandon() {
  if (phase_ == Phase::gone) return;
  if (!close_reason_) finish_close({CloseReason::Kind::handshake_failed, false, 0, "abandoned"}, 0);
  forget();
}

// Acts only while the handshake is still under way.
void ConnImpl::abort_handshake(std::string reason) {
  if (phase_ != Phase::handshake || close_reason_) return;
  finish_close({CloseReason::Kind::handshake_failed, false, 0, std::move(reason)}, 0);
}

// The first reason is kept. It is copied to shared_close_ under shared_mu_, because close_reason()
// reads that copy under the same lock.
void ConnImpl::finish_close(CloseReason reason, ngtcp2_tstamp linger) {
  // A closing connection holds no place among the handshakes or the open connections.
  release_slots();
  if (stream_deadline_) stream_deadline_->cancel();
  if (!close_reason_) {
    close_reason_ = std::move(reason);
    std::lock_guard lock(shared_mu_);
    shared_close_ = close_reason_;
  }
  // Wakes every waiter so that each one sees the close before the connection is forgotten or
  // starts to linger.
  wake_all();
  if (linger == 0) {
    forget();
    return;
  }
  // Stay reachable for a few round trips so that a lost close can be answered again.
  armed_expiry_ = 0;  // the timer now belongs to the close
  timer_.expires_after(std::chrono::nanoseconds(linger));
  // The handler holds a strong reference, so the connection lives until the linger ends. A
  // cancelled wait, such as the one forget cancels, does not forget again.
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->forget();
  });
}

// Idempotent through Phase::gone. After it returns, the endpoint no longer knows this connection,
// the queued sends are dropped, and path watchers see their state closed.
void ConnImpl::forget() {
  if (phase_ == Phase::gone) return;
  phase_ = Phase::gone;
  timer_.cancel();
  release_slots();
  auto self = shared_from_this();  // the endpoint may hold the last other reference
  host_->forget(*this);
  sendq_.clear();
  path_state_->close();
  wake_all();
}

// Notifies every kind of waiter, including each stream's readable, so that each blocked operation
// checks the state again.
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

// self keeps the connection alive while the coroutine is suspended. The loop checks again after
// each wake, since state_changed_ also fires for changes other than a close.
base::Task<CloseReason> ConnImpl::wait_closed() {
  auto self = shared_from_this();
  while (!close_reason_) co_await state_changed_.wait();
  co_return *close_reason_;
}

// The buffer is sized to the largest UDP payload the connection may send. The packet goes out on
// the current path_.
ngtcp2_ssize ConnImpl::send_close_packet(const ngtcp2_connection_close_error& cc) {
  std::vector<std::uint8_t> buf(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                            buf.size(), &cc, now_ts());
  // When n is 0 or below, nothing is kept and nothing is sent.
  if (n > 0) {
    close_packet_.assign(buf.begin(), buf.begin() + n);
    if (waiting_writable_) {
      // The socket is full: the close takes the place of the data that waits for room, which it
      // makes moot, rather than being dropped.
      blocked_tx_ = close_packet_;
      blocked_segment_ = close_packet_.size();
      blocked_path_ = path_;
    } else {
      send_packets(path_, close_packet_, close_packet_.size());
    }
  }
  return n;
}

}  // namespace tarvo::net::detail

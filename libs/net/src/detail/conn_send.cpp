// The sending side of a connection: batches of packets, each batch on the path ngtcp2 wrote it
// for, a sink that is full waited on, and the timer re-armed after every write.

#include "detail/clock.hpp"
#include "detail/conn_impl.hpp"
#include "detail/ngtcp2_path.hpp"
#include "detail/relay_addrs.hpp"
#include "tarvo/net/relay/wire.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>

namespace tarvo::net::detail {
namespace {

constexpr std::size_t kMaxPacketsPerBatch = 64;
constexpr std::size_t kVecs = 16;
constexpr std::size_t kHandshakePacket = 1452;
// Expiries closer than this are run from the strand's queue instead of a timer.
constexpr ngtcp2_tstamp kPostBelow = 50 * 1000;

}  // namespace

void ConnImpl::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  boost::asio::post(strand(), [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void ConnImpl::flush() {
  if (phase_ != Phase::handshake && phase_ != Phase::open) return;
  // What the packets read since the last flush changed: the path in use, the counters.
  sync_path();
  if (waiting_writable_) return;
  const ngtcp2_tstamp ts = now_ts();
  steer_paths(ts);
  const bool more = write_batch(ts);
  if (phase_ != Phase::handshake && phase_ != Phase::open) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
  if (more) schedule_flush();
}

void ConnImpl::enqueue(StreamState& s) {
  if (s.queued || s.closed) return;
  if (!s.send.has_unsent() && !(s.fin_requested && !s.fin_sent)) return;
  s.queued = true;
  sendq_.push_back(streams_.at(s.id));
}

// Writes one batch of same-sized packets for one path and sends it in one call. True when the
// batch was full and more may be waiting.
ConnImpl::PacketSizes ConnImpl::packet_sizes() const {
  PacketSizes p;
  if (sized_by_path_) {
    // A relay carries its whole datagram; a direct path gets QUIC's least size, which every path
    // passes.
    p.full = p.room = RelayAddrs::is_virtual(path_.remote) ? relay::kMaxDatagram : NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  } else {
    // ngtcp2 shapes the packets; the room beyond them is where its path MTU probes fit, which it
    // writes only into a buffer large enough for them.
    p.full = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    p.room = std::max(p.full, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  }
  if (!handshake_done_) {
    // Handshake packets stay small: padding them to a large loopback size would spend the
    // pacer's budget of a connection whose round-trip time is not measured yet.
    p.full = std::min(p.full, kHandshakePacket);
    p.room = std::min(p.room, kHandshakePacket);
  }
  return p;
}

bool ConnImpl::write_batch(ngtcp2_tstamp ts) {
  const auto [path_max, room] = packet_sizes();
  const std::size_t max_pkts = std::clamp<std::size_t>(
      std::min(ngtcp2_conn_get_send_quantum(conn_) / path_max, std::size_t{65535} / path_max),
      1, kMaxPacketsPerBatch);
  auto& tx = host_->tx_scratch();
  if (tx.size() < room * max_pkts) tx.resize(room * max_pkts);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t off = 0, count = 0, segment = 0;
  PacketPath batch_path = path_;
  std::array<ngtcp2_vec, kVecs> vecs{};

  for (;;) {
    std::shared_ptr<StreamState> s;
    while (!sendq_.empty()) {
      s = sendq_.front();
      if (!s->closed && (s->send.has_unsent() || (s->fin_requested && !s->fin_sent))) break;
      s->queued = false;
      sendq_.pop_front();
      s.reset();
    }
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      nvec = s->send.unsent(vecs.data(), vecs.size());
      if (s->fin_requested && nvec < vecs.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize consumed = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, tx.data() + off, room, &consumed, flags, sid,
        nvec ? vecs.data() : nullptr, nvec, ts);
    if (s && consumed >= 0) {
      s->send.mark_sent(static_cast<std::size_t>(consumed));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && !s->send.has_unsent()) s->fin_sent = true;
      // Round robin: the stream goes behind the others.
      sendq_.pop_front();
      s->queued = false;
      enqueue(*s);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->fin_sent) on_peer_stopped(*s);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Flow control or a closed side: the stream comes back when the peer opens its window.
        if (s && s->queued && sendq_.front() == s) {
          sendq_.pop_front();
          s->queued = false;
        }
        continue;
      }
      fail(static_cast<int>(n));
      return false;
    }
    if (n == 0) {
      if (off) send_packets(batch_path, {tx.data(), off}, segment);
      return false;
    }
    const PacketPath to = path_of(ps.path);
    if (to != batch_path) {
      // A packet for another path (a probe, or ngtcp2 moved the connection): what is batched goes
      // out on its own path first.
      if (off) send_packets(batch_path, {tx.data(), off}, segment);
      std::memmove(tx.data(), tx.data() + off, static_cast<std::size_t>(n));
      off = count = 0;
      batch_path = to;
    }
    const auto size = static_cast<std::size_t>(n);
    if (count == 0) {
      segment = size;
    } else if (size > segment) {
      // A larger packet cannot join this batch.
      send_packets(batch_path, {tx.data(), off}, segment);
      send_packets(batch_path, {tx.data() + off, size}, size);
      return true;
    }
    off += size;
    ++count;
    if (count == max_pkts || size < segment) {
      send_packets(batch_path, {tx.data(), off}, segment);
      return count == max_pkts;
    }
  }
}

bool ConnImpl::send_packets(const PacketPath& path, std::span<const std::uint8_t> data,
                            std::size_t segment) {
  if (waiting_writable_) return false;
  count_path_bytes(path, data.size(), 0);
  switch (path.sink->send(path.remote, data, segment)) {
    case SendStatus::sent:
      return true;
    case SendStatus::would_block:
      blocked_tx_.assign(data.begin(), data.end());
      blocked_segment_ = segment;
      blocked_path_ = path;
      wait_writable();
      return false;
    case SendStatus::failed:
      // Lost like any datagram; QUIC's recovery sends it again.
      connection_log()->debug("sending to {}:{} failed", path.remote.address().to_string(), path.remote.port());
      return true;
  }
  return true;
}

void ConnImpl::wait_writable() {
  waiting_writable_ = true;
  host_->count_blocked_send();
  host_->tasks().spawn(drain_blocked(shared_from_this()));
}

base::Task<void> ConnImpl::drain_blocked(std::shared_ptr<ConnImpl> self) {
  for (;;) {
    // Read again after each wait: a close made meanwhile takes the waiting packets' place.
    const PacketPath path = self->blocked_path_;
    if (!co_await path.sink->wait_writable()) break;
    const PacketPath& now = self->blocked_path_;
    const auto st = now.sink->send(now.remote, self->blocked_tx_, self->blocked_segment_);
    if (st != SendStatus::would_block) break;
  }
  self->waiting_writable_ = false;
  self->blocked_tx_ = {};
  self->flush();
}

void ConnImpl::arm_timer() {
  // Re-arming costs a system call, so a pending wait that fires no later than needed stays; one
  // that fires early finds nothing expired and arms again.
  const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_), steering_.due());
  if (expiry >= armed_expiry_) return;
  if (expiry <= now_ts() + kPostBelow) {
    // Due at once (pacing between batches): run it from the queue, not through the timer.
    if (!expiry_posted_) {
      expiry_posted_ = true;
      boost::asio::post(strand(), [self = shared_from_this()] {
        self->expiry_posted_ = false;
        self->on_expiry();
      });
    }
    return;
  }
  armed_expiry_ = expiry;
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      self->armed_expiry_ = UINT64_MAX;
      self->on_expiry();
    }
  });
}

void ConnImpl::on_expiry() {
  if (phase_ != Phase::handshake && phase_ != Phase::open) return;
  const ngtcp2_tstamp now = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      fail(rv);
      return;
    }
  }
  flush();
}

}  // namespace tarvo::net::detail

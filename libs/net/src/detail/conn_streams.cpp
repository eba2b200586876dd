// A connection's streams: what ngtcp2 tells of them, and the operations that the stream handles
// await (opening, accepting, writing within the send window, reading, finishing, resetting).

#include "detail/call_on_strand.hpp"
#include "detail/conn_impl.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tarvo::net::detail {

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

std::shared_ptr<StreamState> ConnImpl::stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ---- stream operations ---------------------------------------------------------------------
// Each runs in its caller's coroutine: its steps hop to the strand (call_on_strand), and where a
// step must wait, the caller parks on the notification past the generation the step saw.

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
      cancelled =
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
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

}  // namespace tarvo::net::detail

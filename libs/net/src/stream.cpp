/*
 * Implements the send and receive stream handles over a shared stream state and a connection
 * reference. Writes and reads are forwarded to the connection; finish runs on the connection's
 * strand, and reset, stop and release are posted there. Dropping or reassigning a handle releases
 * it: an unfinished send stream is reset with code 0, and a receive stream is stopped with code 0.
 * A moved-from handle holds no state, so its operations fail with "stream moved away" or do
 * nothing, and id gives -1.
 */
#include "tarvo/net/stream.hpp"

#include "detail/conn_impl.hpp"
#include "detail/call_on_strand.hpp"

#include <boost/asio/post.hpp>

namespace tarvo::net {

namespace asio = boost::asio;

SendStream::SendStream(std::shared_ptr<detail::ConnRef> conn,
                       std::shared_ptr<detail::StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // Releases the current stream first, so assigning over a live handle resets or stops it.
    release();
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!s_) return;
  // An unfinished stream is abandoned so that the peer does not wait for its end.
  asio::post(conn_->impl().strand(), [c = conn_, s = s_] {
    if (!s->fin_requested) c->impl().reset_stream(*s, 0);
  });
  s_.reset();
  conn_.reset();
}

base::Task<base::Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!s_) co_return base::Error("stream moved away");
  // c keeps the connection held for the whole write.
  auto c = conn_->shared();
  auto op = c->write(s_, data);
  auto r = co_await std::move(op);
  co_return r;
}

base::Task<base::Result<void>> SendStream::write_owned(std::vector<std::uint8_t> data) {
  return write_chunk(detail::Chunk::owned(std::move(data)));
}

base::Task<base::Result<void>> SendStream::write_owned(PieceBuffer data) {
  return write_chunk(detail::Chunk::owned(std::move(data)));
}

base::Task<base::Result<void>> SendStream::write_chunk(detail::Chunk data) {
  if (!s_) co_return base::Error("stream moved away");
  auto c = conn_->shared();
  auto op = c->write_owned(s_, std::move(data));
  auto r = co_await std::move(op);
  co_return r;
}

base::Task<base::Result<void>> SendStream::finish() {
  if (!s_) co_return base::Error("stream moved away");
  auto c = conn_->shared();
  auto s = s_;
  auto op = detail::call_on_strand(c->strand(), [&] { return c->finish(*s); });
  auto r = co_await std::move(op);
  co_return r;
}

void SendStream::reset(std::uint64_t code) {
  if (!s_) return;
  // Posted, so the reset happens later on the strand; the handle keeps its stream.
  asio::post(conn_->impl().strand(), [c = conn_, s = s_, code] { c->impl().reset_stream(*s, code); });
}

void SendStream::watch_acknowledged(std::function<void(std::uint64_t)> watch) {
  if (!s_) return;
  asio::post(conn_->impl().strand(), [s = s_, watch = std::move(watch)]() mutable {
    // A watch set on a closed stream is dropped without ever being called.
    if (s->closed) return;
    // What was acknowledged before the watch began counts at once.
    if (s->send.acked() > 0) watch(s->send.acked());
    s->acked_watch = std::move(watch);
  });
}

std::int64_t SendStream::id() const { return s_ ? s_->id : -1; }

RecvStream::RecvStream(std::shared_ptr<detail::ConnRef> conn,
                       std::shared_ptr<detail::StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!s_) return;
  // Unread data nobody will take: ask the peer to stop and free the window.
  asio::post(conn_->impl().strand(), [c = conn_, s = s_] { c->impl().stop_stream(*s, 0); });
  s_.reset();
  conn_.reset();
}

base::Task<base::Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  if (!s_) co_return base::Error("stream moved away");
  auto c = conn_->shared();
  // true asks for the whole span; read_some passes false, and this method drops the count.
  auto op = c->read(s_, out, true);
  auto r = co_await std::move(op);
  if (!r) co_return std::move(r).error();
  co_return base::Ok{};
}

base::Task<base::Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
  if (!s_) co_return base::Error("stream moved away");
  auto c = conn_->shared();
  auto op = c->read(s_, out, false);
  auto r = co_await std::move(op);
  co_return r;
}

void RecvStream::stop(std::uint64_t code) {
  if (!s_) return;
  // Like reset, this is posted, and the handle still holds the stream afterwards.
  asio::post(conn_->impl().strand(), [c = conn_, s = s_, code] { c->impl().stop_stream(*s, code); });
}

std::int64_t RecvStream::id() const { return s_ ? s_->id : -1; }

}  // namespace tarvo::net

/*
 * Connection is the public handle over a ConnRef. Its methods either read from the ConnImpl behind
 * it or send work to that impl's strand. Close and the stream deadline are posted with a shared
 * reference, which keeps the impl alive until the posted call runs. open_bi and accept_bi await
 * the impl's operations and split the resulting stream state into a send half and a receive half
 * that share the ref.
 */
#include "tarvo/net/connection.hpp"

#include "detail/conn_impl.hpp"

#include "detail/run_on_strand.hpp"

#include <boost/asio/post.hpp>

namespace tarvo::net {

namespace asio = boost::asio;

namespace {

// An error passes through unchanged. On success both halves get the same stream state and the same
// ref.
base::Result<BiStream> pair_of(const std::shared_ptr<detail::ConnRef>& ref,
                               base::Result<std::shared_ptr<detail::StreamState>> s) {
  if (!s) return std::move(s).error();
  return BiStream(SendStream(ref, *s), RecvStream(ref, *s));
}

}  // namespace

base::Task<base::Result<BiStream>> Connection::open_bi() {
  // The ref and the shared impl are copied into the coroutine's locals, so the code after the
  // await does not go through this Connection.
  auto ref = ref_;
  auto c = ref->shared();
  auto op = c->open_bi();
  auto s = co_await std::move(op);
  co_return pair_of(ref, std::move(s));
}

base::Task<base::Result<BiStream>> Connection::accept_bi() {
  auto ref = ref_;
  auto c = ref->shared();
  auto op = c->accept_bi();
  auto s = co_await std::move(op);
  co_return pair_of(ref, std::move(s));
}

const EndpointId& Connection::remote_id() const { return ref_->impl().remote_id(); }

const std::string& Connection::alpn() const { return ref_->impl().alpn(); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason is copied into a std::string because the caller's string_view need not outlive the
  // posted call.
  asio::post(ref_->impl().strand(),
             [c = ref_->shared(), code, r = std::string(reason)] { c->close_app(code, r); });
}

base::Task<CloseReason> Connection::closed() const {
  auto c = ref_->shared();
  auto op = c->wait_closed();
  // wait_closed reads close_reason_, which belongs to the strand, so it is run there.
  auto r = co_await detail::run_on_strand(c->strand(), std::move(op));
  co_return r;
}

std::optional<CloseReason> Connection::close_reason() const {
  return ref_->impl().close_reason();
}

void Connection::require_stream_within(std::chrono::milliseconds timeout) {
  asio::post(ref_->impl().strand(), [c = ref_->shared(), timeout] { c->require_stream_within(timeout); });
}

std::vector<PathInfo> Connection::paths() const { return ref_->impl().paths(); }

PathWatcher Connection::watch_paths() const { return ref_->impl().watch_paths(); }

}  // namespace tarvo::net

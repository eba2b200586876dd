/*
 * Endpoint is a thin handle over a shared EndpointImpl. Its asynchronous calls and network_change
 * run the impl's work on the impl's strand, either through run_on_strand or by posting. id,
 * relays, mdns_service, own_addr, watch_addr and bound_addrs read from the impl directly. Each
 * coroutine copies the shared pointer first, so the impl stays alive across its suspensions.
 */
#include "tarvo/net/endpoint.hpp"

#include "detail/endpoint_impl.hpp"
#include "tarvo/base/async/race.hpp"

#include "detail/run_on_strand.hpp"

#include <boost/asio/post.hpp>


namespace tarvo::net {

namespace asio = boost::asio;

base::Result<Endpoint> Endpoint::bind(base::Executor ex, EndpointOptions options) {
  TARVO_TRY(tls, TlsIdentity::create(options.secret_key));
  // The port is read here because options is moved into the impl on the next line.
  const auto port = options.bind_port;
  auto impl = std::make_shared<detail::EndpointImpl>(std::move(ex), std::move(options),
                                                     std::move(tls));
  // A bind failure returns its error before start runs, so no started impl is handed out.
  TARVO_CHECK(impl->bind_sockets(port));
  impl->start();
  return Endpoint(std::move(impl));
}

EndpointId Endpoint::id() const { return impl_->id(); }
const RelayConfig& Endpoint::relays() const { return impl_->options().relays; }
const std::optional<std::string>& Endpoint::mdns_service() const { return impl_->options().mdns_service; }

base::Task<base::Result<Connection>> Endpoint::dial(PeerAddr peer, std::string alpn) {
  // The copy lives in the coroutine frame, so the impl outlives the await even if this Endpoint is
  // moved or destroyed meanwhile.
  auto impl = impl_;
  auto op = impl->dial(std::move(peer), std::move(alpn));
  auto r = co_await detail::run_on_strand(impl->strand(), std::move(op));
  co_return r;
}

base::Task<base::Result<Connection>> Endpoint::dial(PeerAddr peer, std::string alpn,
                                                    base::CancellationToken cancel) {
  auto op = dial(std::move(peer), std::move(alpn));
  // Index 0 is the cancellation side: if it finishes first, the caller gets a "dial cancelled"
  // error instead of the dial's result.
  auto r = co_await base::race(cancel.cancelled(), std::move(op));
  if (r.index() == 0) co_return base::Error("dial cancelled");
  co_return std::get<1>(std::move(r));
}

base::Task<std::optional<Connecting>> Endpoint::accept() {
  auto impl = impl_;
  auto op = impl->accept();
  auto r = co_await detail::run_on_strand(impl->strand(), std::move(op));
  co_return r;
}

PeerAddr Endpoint::own_addr() const { return impl_->addr()->get(); }

AddrWatcher Endpoint::watch_addr() const { return AddrWatcher(impl_->addr()); }

void Endpoint::network_change() {
  // The call is posted rather than awaited, so it returns at once; the lambda holds its own copy
  // of the impl.
  asio::post(impl_->strand(), [impl = impl_] { impl->network_change(); });
}

base::Task<EndpointStats> Endpoint::stats() const {
  auto impl = impl_;
  // Reading stats inside a task lets run_on_strand perform the read on the strand.
  auto op = [](std::shared_ptr<detail::EndpointImpl> i) -> base::Task<EndpointStats> { co_return i->stats(); }(impl);
  auto r = co_await detail::run_on_strand(impl->strand(), std::move(op));
  co_return r;
}

std::vector<IpAddr> Endpoint::bound_addrs() const { return impl_->bound_addrs(); }

base::Task<void> Endpoint::close(std::string_view reason) {
  auto impl = impl_;
  auto op = impl->close(std::string(reason));
  co_await detail::run_on_strand(impl->strand(), std::move(op));
}

}  // namespace tarvo::net

#include "tarvo/net/router.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/log.hpp"

namespace tarvo::net {

namespace detail {
struct RouterState {
  Endpoint endpoint;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  base::Executor ex;
  base::CancellationToken stop;
};
}  // namespace detail

namespace {

auto& log() {
  static auto l = base::logger("tarvo_net::router");
  return l;
}

base::Task<void> serve(std::shared_ptr<ProtocolHandler> handler, Connecting connecting) {
  const EndpointId peer = connecting.remote_id();
  auto conn = co_await handler->on_connecting(std::move(connecting));
  if (!conn) {
    log()->warn("{}: connection from {} failed: {:#}", handler->debug_text(), peer, conn.error());
    co_return;
  }
  auto r = co_await handler->accept(std::move(*conn));
  if (!r) log()->warn("{}: serving {} failed: {:#}", handler->debug_text(), peer, r.error());
}

base::Task<void> accept_loop(std::shared_ptr<detail::RouterState> s) {
  for (;;) {
    auto next = co_await base::race(s->stop.cancelled(), s->endpoint.accept());
    if (next.index() == 0) break;
    auto incoming = std::get<1>(std::move(next));
    if (!incoming) break;
    auto it = s->handlers.find(incoming->alpn());
    if (it == s->handlers.end()) {
      // Dropping it closes the connection; no handler ever sees it.
      log()->debug("no handler for protocol label {:?} from {}", incoming->alpn(),
                   incoming->remote_id());
      continue;
    }
    base::spawn(s->ex, serve(it->second, std::move(*incoming)));
  }
}

}  // namespace

RouterBuilder& RouterBuilder::accept(std::string label, std::shared_ptr<ProtocolHandler> handler) {
  handlers_[std::move(label)] = std::move(handler);
  return *this;
}

Router RouterBuilder::spawn(base::Executor ex) {
  auto s = std::make_shared<detail::RouterState>(
      detail::RouterState{endpoint_, std::move(handlers_), ex, base::CancellationToken()});
  base::spawn(ex, accept_loop(s));
  return Router(std::move(s));
}

base::Task<void> Router::shutdown() {
  auto s = s_;
  s->stop.cancel();
  for (auto& [label, handler] : s->handlers) co_await handler->shutdown();
  s->endpoint.close();
}

const Endpoint& Router::endpoint() const { return s_->endpoint; }

}  // namespace tarvo::net

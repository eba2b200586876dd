/*
 * Hands accepted connections to protocol handlers by their ALPN label. RouterBuilder collects the
 * handlers and a first-stream time-out; spawn moves them into a shared RouterState and starts the
 * accept loop in that state's task set. The loop looks up the label of each incoming connection,
 * waits for its handshake, sets the first-stream limit, and spawns serve, which calls the
 * handler's on_connecting and then accept and logs any failure. shutdown cancels the loop, shuts
 * down each handler, closes the endpoint and then waits for all tasks.
 */
#include "tarvo/net/router.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/log.hpp"

namespace tarvo::net {

namespace {

// Created on first use and shared by every later call.
auto& router_log() {
  static auto l = base::logger("tarvo_net::router");
  return l;
}

}  // namespace

namespace detail {
struct RouterState {
  RouterState(Endpoint e, std::map<std::string, std::shared_ptr<ProtocolHandler>> h,
              std::chrono::milliseconds first_stream, const base::Executor& ex)
      : endpoint(std::move(e)), handlers(std::move(h)), first_stream_timeout(first_stream), tasks(ex, "the router") {}
  Endpoint endpoint;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  std::chrono::milliseconds first_stream_timeout;
  base::CancellationToken stop;
  // The accept loop and one task per connection.
  base::TaskSet<void> tasks;
};
}  // namespace detail

namespace {

base::Task<void> serve(std::shared_ptr<ProtocolHandler> handler, Connecting connecting) {
  // The peer id is read before connecting is moved into the handler, so it is still there for the
  // log lines.
  const EndpointId peer = connecting.remote_id();
  auto conn = co_await handler->on_connecting(std::move(connecting));
  if (!conn) {
    router_log()->warn("{}: connection from {} failed: {:#}", handler->debug_text(), peer, conn.error());
    co_return;
  }
  auto r = co_await handler->accept(std::move(*conn));
  if (!r) router_log()->warn("{}: serving {} failed: {:#}", handler->debug_text(), peer, r.error());
}

base::Task<void> accept_loop(std::shared_ptr<detail::RouterState> s) {
  for (;;) {
    // Index 0 means the stop fired.
    auto next = co_await base::race(s->stop.cancelled(), s->endpoint.accept());
    if (next.index() == 0) break;
    auto incoming = std::get<1>(std::move(next));
    // A failed accept ends the loop for good.
    if (!incoming) break;
    auto it = s->handlers.find(incoming->alpn());
    if (it == s->handlers.end()) {
      // Dropping it closes the connection; no handler ever sees it.
      router_log()->debug("no handler for protocol label {:?} from {}", incoming->alpn(),
                   incoming->remote_id());
      continue;
    }
    // A peer that never says what it wants does not keep the connection.
    auto ready = co_await incoming->complete();
    if (ready) ready->require_stream_within(s->first_stream_timeout);
    s->tasks.spawn(serve(it->second, std::move(*incoming)));
  }
}

}  // namespace

RouterBuilder& RouterBuilder::accept(std::string label, std::shared_ptr<ProtocolHandler> handler) {
  handlers_[std::move(label)] = std::move(handler);
  return *this;
}

RouterBuilder& RouterBuilder::first_stream_timeout(std::chrono::milliseconds timeout) {
  first_stream_timeout_ = timeout;
  return *this;
}

Router RouterBuilder::spawn(base::Executor ex) {
  // The state is shared between the Router and the accept loop, which holds its own reference.
  auto s = std::make_shared<detail::RouterState>(endpoint_, std::move(handlers_), first_stream_timeout_, ex);
  s->tasks.spawn(accept_loop(s));
  return Router(std::move(s));
}

base::Task<void> Router::shutdown() {
  // The local copy keeps the state alive for the whole coroutine.
  auto s = s_;
  s->stop.cancel();
  // Handlers are shut down one after another, all before the endpoint closes.
  for (auto& [label, handler] : s->handlers) co_await handler->shutdown();
  co_await s->endpoint.close();
  co_await s->tasks.shutdown();
}

const Endpoint& Router::endpoint() const { return s_->endpoint; }

}  // namespace tarvo::net

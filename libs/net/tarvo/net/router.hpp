#pragma once
// The accept loop: hands each incoming connection to the handler registered for its protocol
// label, one task per connection. A connection with an unregistered label never reaches a handler.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/connection.hpp"
#include "tarvo/net/endpoint.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace tarvo::net {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Names the handler in logs.
  virtual std::string debug_text() const = 0;
  // An incoming connection attempt; the default completes the handshake and passes it on.
  virtual base::Task<base::Result<Connection>> on_connecting(Connecting connecting) {
    co_return co_await connecting.complete();
  }
  // Serves one connection to its end; a failure is logged by the router.
  virtual base::Task<base::Result<void>> accept(Connection connection) = 0;
  // The accept loop is shutting down.
  virtual base::Task<void> shutdown() { co_return; }
};

namespace detail {
struct RouterState;
}

class Router {
 public:
  // Stops accepting, tells every handler, closes the endpoint, and returns once every task of the
  // router (the accept loop and each connection's handler) has ended.
  base::Task<void> shutdown();
  const Endpoint& endpoint() const;

 private:
  friend class RouterBuilder;
  explicit Router(std::shared_ptr<detail::RouterState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RouterState> s_;
};

class RouterBuilder {
 public:
  explicit RouterBuilder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  RouterBuilder& accept(std::string label, std::shared_ptr<ProtocolHandler> handler);
  // How long an accepted connection may stay without a stream from its peer before it is closed.
  RouterBuilder& first_stream_timeout(std::chrono::milliseconds timeout);
  // Starts the accept loop on the executor.
  Router spawn(base::Executor ex);

 private:
  Endpoint endpoint_;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  std::chrono::milliseconds first_stream_timeout_{10'000};
};

}  // namespace tarvo::net

// A dial: the peer's direct addresses (raced in dial_race.cpp), found on the local network where
// none are given, and its relays, each a short while after the direct ones had their head start.

#include "detail/dial_order.hpp"
#include "detail/endpoint_impl.hpp"
#include "detail/local_addrs.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"

#include <chrono>

namespace tarvo::net::detail {
namespace {

// How long a dial tries the peer's direct addresses alone before it goes through the relay.
constexpr auto kDirectHeadStart = std::chrono::milliseconds(1500);

}  // namespace

base::Task<base::Result<Connection>> EndpointImpl::dial(PeerAddr peer, std::string alpn) {
  auto self = shared_from_this();
  if (closed_) co_return base::Error("endpoint closed");
  // With no address of the peer, the local network may know it; with a relay to fall back on,
  // only briefly.
  const bool looked_up = mdns_ && peer.ip_addrs().empty();
  auto addrs = peer.ip_addrs();
  if (looked_up) addrs = co_await lookup_local(peer.id, relays_for(peer).empty());
  addrs = dial_order(addrs, interface_networks());
  const auto relays = relays_for(peer);
  if (addrs.empty() && relays.empty())
    co_return base::Error::msg("no IP address known for {}", peer.id);
  std::string failures;
  if (!addrs.empty()) {
    if (relays.empty()) {
      auto r = co_await dial_direct(peer.id, addrs, alpn, failures);
      if (r) co_return Connection(std::make_shared<ConnRef>(*r));
      if (mdns_ && !looked_up) {
        auto local = co_await dial_local(peer, alpn, failures);
        if (local) co_return Connection(std::make_shared<ConnRef>(*local));
      }
    } else {
      // The direct addresses get a head start; past it, or once they all failed, the relay.
      auto raced = co_await base::race(dial_direct(peer.id, addrs, alpn, failures),
                                       base::sleep(kDirectHeadStart));
      if (raced.index() == 0 && std::get<0>(raced))
        co_return Connection(std::make_shared<ConnRef>(*std::get<0>(raced)));
      if (raced.index() == 1) {
        if (!failures.empty()) failures += "; ";
        failures += "direct addresses: no answer yet";
      }
    }
  }
  for (RelaySink* r : relays) {
    const PacketPath path{r, relay_addrs_.remote_for(r->index(), peer.id)};
    auto conn = co_await dial_one(peer.id, path, alpn);
    if (conn) {
      // The relay carries it until a direct path answers; the given addresses are probed too.
      direct_.add_hints(peer.id, addrs);
      co_return Connection(std::make_shared<ConnRef>(*conn));
    }
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", r->link().url().url, conn.error().message());
  }
  co_return base::Error::msg("could not reach {}: {}", peer.id, failures);
}

std::vector<RelaySink*> EndpointImpl::relays_for(const PeerAddr& peer) const {
  std::vector<RelaySink*> out;
  for (const auto& url : peer.relay_urls())
    for (const auto& r : relays_)
      if (r->link().url() == url) out.push_back(r.get());
  return out;
}

base::Task<base::Result<std::shared_ptr<ConnImpl>>> EndpointImpl::dial_one(EndpointId peer,
                                                                           PacketPath path,
                                                                           std::string alpn) {
  TARVO_CO_TRY(c, ConnImpl::make_client(shared_from_this(), path, peer, alpn));
  // A cancelled dial leaves nothing behind.
  struct Abandon {
    std::shared_ptr<ConnImpl> c;
    ~Abandon() {
      if (c) c->abandon();
    }
  } guard{c};
  c->flush();
  while (!c->handshake_done() && !c->close_reason()) co_await c->wait_state_change();
  guard.c.reset();
  if (auto reason = c->close_reason()) {
    if (c->auth_error()) co_return base::Error(*c->auth_error());
    co_return base::Error(reason->to_string());
  }
  co_return c;
}

}  // namespace tarvo::net::detail

// The endpoint's side of local discovery: the responder runs beside the endpoint's sockets, and a
// dial that has no address of the peer, or none that answers, asks the local network for its id.
// Whatever answers is only an address to try: the handshake still checks the peer's key.

#include "detail/dial_order.hpp"
#include "detail/endpoint_impl.hpp"
#include "mdns/discovery.hpp"
#include "tarvo/base/log.hpp"

#include <algorithm>

namespace tarvo::net::detail {

void EndpointImpl::start_local_discovery() {
  if (!options_.mdns_service) return;
  const std::uint16_t port_v4 = v4_ ? v4_->local().port() : 0;
  const std::uint16_t port_v6 = v6_ ? v6_->local().port() : 0;
  auto d = mdns::Discovery::start(strand_, *options_.mdns_service, id_, port_v4, port_v6);
  // The endpoint works without it, through the addresses it is given and its relays.
  if (!d) {
    base::logger("tarvo_net::mdns")->warn("local discovery is off: {:#}", d.error());
    return;
  }
  mdns_ = std::move(*d);
}

base::Task<std::vector<IpAddr>> EndpointImpl::lookup_local(EndpointId peer, bool only_way) {
  auto self = shared_from_this();
  auto d = mdns_;
  auto looking = d->lookup(peer, only_way ? mdns::Discovery::kLookupWait : mdns::Discovery::kQuickLookupWait);
  auto found = co_await std::move(looking);
  co_return found;
}

base::Task<base::Result<std::shared_ptr<ConnImpl>>> EndpointImpl::dial_local(const PeerAddr& peer,
                                                                             const std::string& alpn,
                                                                             std::string& failures) {
  auto self = shared_from_this();
  auto local = co_await lookup_local(peer.id, true);
  const auto tried = peer.ip_addrs();
  std::erase_if(local, [&](const IpAddr& a) { return std::find(tried.begin(), tried.end(), a) != tried.end(); });
  if (local.empty()) co_return base::Error("not found on the local network");
  auto dialled = co_await dial_direct(peer.id, dial_order(local, interface_networks()), alpn, failures);
  co_return dialled;
}

}  // namespace tarvo::net::detail

#pragma once
// The peer endpoint: QUIC over UDP on IPv4 and IPv6, addressed by an Ed25519 key. Connections are
// bound to the remote endpoint id; the endpoint carries their packets over the path it knows.
// A shared handle; `close` ends every connection and the sockets.
//
// Under hostile traffic the endpoint stays bounded: handshakes in progress are capped in total,
// per source address and per source network, past a threshold a new handshake must first prove
// its address with a Retry token, connections other endpoints open are capped in total and per
// peer, and a refused handshake is told so ("too many handshakes", "too many connections", ...)
// instead of being dropped. Keys cost nothing, so places go by what a connection does: peers the
// application trusts come first, and among the others a connection that moves no transfer
// forward gives its place to a newcomer, within a share per source network (EndpointLimits). A
// proven handshake that finds the places full waits a moment for room before it is refused, and a
// connection that is moving a transfer forward is never dropped for an untrusted newcomer.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/addr_watcher.hpp"
#include "tarvo/net/connection.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/endpoint_limits.hpp"
#include "tarvo/net/peer_addr.hpp"
#include "tarvo/net/transport_config.hpp"
#include "tarvo/net/trusted_peers.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::net {

namespace detail {
class EndpointImpl;
}
namespace testing {
struct EndpointInternals;
}

// Which relay servers the endpoint may use: its built-in preset (the build setting
// TARVO_DEFAULT_RELAYS), exactly the listed ones (an empty list means none), or none at all. The
// endpoint keeps a link to each up; the first one connected is its home relay, named in its own
// address. A dial reaches a peer through a relay of its address that is among these.
struct RelayConfig {
  enum class Mode { preset, list, off };
  Mode mode = Mode::preset;
  std::vector<RelayUrl> urls;  // for `list`, each URL once
  bool operator==(const RelayConfig&) const = default;
};

struct EndpointOptions {
  SecretKey secret_key;
  // Application protocol labels this endpoint accepts; a dial may use any label.
  std::vector<std::string> alpns;
  TransportConfig transport;
  // Fixed UDP port (IPv4 0.0.0.0, and [::] when available); absent lets the system choose.
  std::optional<std::uint16_t> bind_port;
  RelayConfig relays{};
  // Service name to announce and look up on the local network over multicast DNS (one DNS label
  // of lowercase letters, digits and hyphens); absent: no local discovery and no socket for it.
  std::optional<std::string> mdns_service{};
  // What other hosts may hold of this endpoint.
  EndpointLimits limits{};
  // The peers the application trusts, read as each connection is admitted; none when absent.
  std::shared_ptr<const TrustedPeers> trusted{};
};

// What the endpoint holds now, and how often its sockets were full.
struct EndpointStats {
  std::size_t half_open = 0;  // handshakes in progress plus completed ones not accepted yet
  std::size_t incoming = 0;   // open connections that other endpoints dialled
  std::size_t connections = 0;  // every connection the endpoint knows, closing ones included
  std::uint64_t blocked_sends = 0;  // sends that found a socket's buffer full and waited
  // Direct-path messages dropped: from no peer of a relayed connection, not opening, stale, too many.
  std::uint64_t dropped_probes = 0;
};

class Endpoint {
 public:
  // Binds the sockets and starts receiving; the error names the address that could not be bound.
  static base::Result<Endpoint> bind(base::Executor ex, EndpointOptions options);

  EndpointId id() const;
  const RelayConfig& relays() const;
  const std::optional<std::string>& mdns_service() const;

  // Connects to the peer over its IP addresses side by side (those on this host's networks first,
  // each a short while after the one before; the first handshake wins and the others are
  // dropped), and through its relay when they give no answer soon, and checks that it holds
  // `peer.id`'s key. A connection through a relay moves to
  // a direct path once one is found: both sides tell each other their addresses over the relay
  // and probe them with sealed pings at about the same time, which opens address translations. With local discovery on, a peer without
  // IP addresses, or (with no relay) none that answers, is first looked up on the local network.
  // Cancelled by the operation's cancellation slot, or by the token ("dial cancelled").
  base::Task<base::Result<Connection>> dial(PeerAddr peer, std::string alpn);
  base::Task<base::Result<Connection>> dial(PeerAddr peer, std::string alpn,
                                            base::CancellationToken cancel);

  // The next incoming connection with a completed handshake; nullopt once the endpoint is closed.
  // Until it is taken here a connection holds one of the endpoint's half-open places.
  base::Task<std::optional<Connecting>> accept();

  // The own address: this endpoint's id with the bound ports on the host's interface addresses and
  // on each address a connected relay sees when it is none of those, and the home relay's URL
  // while its link is up.
  PeerAddr own_addr() const;
  AddrWatcher watch_addr() const;
  // Tells the endpoint that the network changed: it re-reads the interface addresses, announces
  // them on the local network, and tells the peers of relayed connections its candidates again and
  // probes them again for a direct path.
  void network_change();

  base::Task<EndpointStats> stats() const;

  // The bound socket addresses (wildcard address with the chosen port).
  std::vector<IpAddr> bound_addrs() const;

  // Closes every connection with code 0 and `reason`, then the sockets; the watchers close.
  // Returns once the endpoint's own tasks have ended.
  base::Task<void> close(std::string_view reason = "endpoint closed");

 private:
  friend struct testing::EndpointInternals;
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace tarvo::net

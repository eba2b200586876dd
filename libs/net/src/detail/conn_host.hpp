#pragma once
// What a connection needs of the endpoint it belongs to, and all it reaches there: the endpoint
// implements it, and a test stands in for it without sockets. Every call runs on the strand.

#include "detail/conn_places.hpp"
#include "detail/conn_table.hpp"
#include "detail/packet_sink.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/endpoint_limits.hpp"
#include "tarvo/net/peer_addr.hpp"
#include "tarvo/net/tls_identity.hpp"
#include "tarvo/net/transport_config.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::net::detail {

class ConnImpl;

class ConnHost {
 public:
  // The same for every connection, for the endpoint's life.
  virtual const base::Executor& strand() const = 0;
  virtual const TransportConfig& transport() const = 0;
  // The protocol labels a server connection offers.
  virtual const std::vector<std::string>& alpns() const = 0;
  virtual const EndpointLimits& limits() const = 0;
  virtual TlsIdentity& tls() const = 0;
  // Keys the stateless reset tokens of the connection ids handed out.
  virtual const std::array<std::uint8_t, 32>& reset_secret() const = 0;

  // Where the connection's ids and its peer's reset tokens go as they change.
  virtual ConnTable<ConnImpl>& table() = 0;
  // The half-open and incoming places a server connection holds.
  virtual ConnPlaces& places() = 0;
  // A server connection finished its handshake and holds its place: hand it to accept().
  virtual void queue_incoming(const std::shared_ptr<ConnImpl>& c) = 0;
  // The connection is over: nothing of the endpoint's finds it any more.
  virtual void forget(const ConnImpl& c) = 0;

  // Scratch space for one batch of outgoing packets, shared by every connection: a connection
  // holds no send buffer of its own between flushes.
  virtual std::vector<std::uint8_t>& tx_scratch() = 0;
  // A send waits for room in the endpoint's set, and is counted.
  virtual base::TaskSet<void>& tasks() = 0;
  virtual void count_blocked_send() = 0;

  // The sink that reaches an address: a relay's for a virtual one, else the socket of its family.
  virtual PacketSink* sink_for(const udp::endpoint& remote) const = 0;
  // The socket of the address's family; null when that family is not bound.
  virtual PacketSink* socket_for(const udp::endpoint& remote) const = 0;
  // Whether the sink is a relay whose link is up now.
  virtual bool relay_connected(const PacketSink* sink) const = 0;
  // A path's remote as connections report it: a relay's URL for a relayed path.
  virtual TransportAddr transport_addr_of(const PacketPath& p) const = 0;
  // The search for a direct path around the relay: a relayed connection is open, or one went
  // back to its relay.
  virtual void relayed_open(const std::shared_ptr<ConnImpl>& c) = 0;
  virtual void relayed_again(const EndpointId& peer) = 0;

 protected:
  ~ConnHost() = default;
};

}  // namespace tarvo::net::detail

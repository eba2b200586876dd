#pragma once
// The link to one relay server: it keeps a websocket to the relay URL open (reconnecting with
// back-off, 1 s doubling to 30 s, until closed), proves the endpoint's key to the relay, and carries
// datagrams addressed by endpoint id both ways. Both directions are bounded and drop when full, so
// that QUIC's congestion control sees loss rather than a growing queue.
//
// Its tasks run on the executor it is given (the endpoint's); every method may be called from any
// thread. `close` must be awaited before the link is dropped to end its tasks cleanly.

#include "tarvo/net/relay/datagram_queue.hpp"

#include "tarvo/base/async/channel.hpp"
#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarvo::net {

enum class RelayLinkState {
  idle,        // not started
  connecting,  // connecting and proving the key
  connected,   // authenticated: datagrams flow
  waiting,     // the last attempt or connection ended; the next one comes after the back-off
  closed,
};

struct RelayLinkStatus {
  RelayLinkState state = RelayLinkState::idle;
  // The address the relay sees for this link (a TCP address, not a UDP mapping), while connected.
  std::optional<boost::asio::ip::tcp::endpoint> observed_addr;
  // Why the last attempt or connection ended; empty while none has.
  std::string last_error;
  // Authenticated connections so far: grows by one on every reconnect.
  std::uint64_t sessions = 0;
};

// A datagram that came through the relay, with its source as the relay authenticated it.
struct RelayDatagram {
  EndpointId from;
  std::vector<std::uint8_t> data;
};

// The relay dropped datagrams for this endpoint id: no client with it is connected there.
struct RelayPeerAbsent {
  EndpointId id;
};

using RelayInbound = std::variant<RelayDatagram, RelayPeerAbsent>;

struct RelayLinkOptions {
  std::size_t send_queue_bytes = 256 * 1024;
  std::size_t receive_capacity = 1024;  // datagrams and notices not yet taken
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  // Bounds one connection attempt: connect, TLS, websocket and key proof.
  std::chrono::milliseconds connect_timeout{10000};
  // A CA file to trust instead of the system store (for a relay with a private certificate).
  std::string ca_file{};
};

class RelayLinkWatcher;

// The thread an endpoint's relay links do their websocket work on (masking, copying and the
// socket calls), beside the endpoint's own: a relayed connection then has two threads at work
// instead of one. Made on first use and kept until the process ends.
base::Executor relay_io_executor();

class RelayLink {
 public:
  explicit RelayLink(base::Executor ex, RelayLinkOptions options = {});
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Starts keeping the link up. Fails at once for a URL it cannot use (not ws:// or wss://, plain
  // ws:// to a host other than loopback) or when already started.
  base::Result<void> start(RelayUrl url, SecretKey key);

  // Queues datagrams for `to`; gives how many were taken. The rest are dropped: the link is not
  // connected, its queue is full, or a datagram is empty or larger than the relay carries.
  std::size_t send(const EndpointId& to, std::span<const std::span<const std::uint8_t>> datagrams);
  // Queues every datagram for `to`, or none: full when the queue has no room for them all now
  // (`room` waits for it), refused when the link is not connected or one cannot be carried.
  relay::PushAll send_all(const EndpointId& to, std::span<const std::span<const std::uint8_t>> datagrams);
  // Completes once the queue has room again, or the link dropped what it held.
  base::Task<void> room();

  // Datagrams and absence notices from the relay; closed once the link is closed.
  base::Receiver<RelayInbound>& receiver();

  std::optional<boost::asio::ip::tcp::endpoint> observed_addr() const;
  RelayLinkStatus status() const;
  RelayLinkWatcher watch() const;
  const RelayUrl& url() const;

  // Stops reconnecting, closes the websocket and waits for the link's tasks to end.
  base::Task<void> close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Follows a link's status: its current value and a notice for every change.
class RelayLinkWatcher {
 public:
  explicit RelayLinkWatcher(std::shared_ptr<RelayLink::Impl> impl);
  RelayLinkStatus current() const;
  // Waits for the next change after the last one this watcher saw; false once the link is closed
  // and the change was seen.
  base::Task<bool> updated();

 private:
  std::shared_ptr<RelayLink::Impl> impl_;
  std::uint64_t seen_ = 0;
};

}  // namespace tarvo::net

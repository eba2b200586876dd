#pragma once
// A QUIC connection to one remote endpoint, authenticated by its Ed25519 key. A shared handle: the
// connection is closed with code 0 when the last handle (and the last of its streams) is gone.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/addr_watcher.hpp"
#include "tarvo/net/close_reason.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/peer_addr.hpp"
#include "tarvo/net/stream.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::net {

namespace detail {
class ConnRef;
}

using BiStream = std::pair<SendStream, RecvStream>;

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}

  // Opens a stream, waiting while the peer's stream limit is reached. The peer sees the stream
  // once the first bytes arrive.
  base::Task<base::Result<BiStream>> open_bi();
  // The next stream the peer opened; "connection closed: {}" once the connection is gone.
  base::Task<base::Result<BiStream>> accept_bi();

  const EndpointId& remote_id() const;
  const std::string& alpn() const;

  // Application close with a code and a reason (sent as bytes); later calls change nothing.
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended, with the reason.
  base::Task<CloseReason> closed() const;
  // The reason once the connection has ended.
  std::optional<CloseReason> close_reason() const;

  // Closes the connection (transport code 0, "no stream opened in time") unless the peer opens a
  // stream within `timeout` from now; nothing once it has opened one. For accepted connections,
  // so that a peer cannot hold one idle without ever saying what it wants.
  void require_stream_within(std::chrono::milliseconds timeout);

  // The network paths with their remote addresses; the one in use is selected.
  std::vector<PathInfo> paths() const;
  // Follows the paths: a notice whenever one is added, dropped, validated or selected.
  PathWatcher watch_paths() const;

  bool operator==(const Connection& o) const { return ref_ == o.ref_; }

 private:
  std::shared_ptr<detail::ConnRef> ref_;
};

// An accepted connection whose handshake has completed but that no handler has taken yet.
class Connecting {
 public:
  explicit Connecting(Connection c) : conn_(std::move(c)) {}
  const EndpointId& remote_id() const { return conn_.remote_id(); }
  const std::string& alpn() const { return conn_.alpn(); }
  // The connection; the handshake is already done when a Connecting is handed out.
  base::Task<base::Result<Connection>> complete() { co_return conn_; }

 private:
  Connection conn_;
};

}  // namespace tarvo::net

#pragma once
// The relay server: accepts websockets, checks every client's key against a fresh challenge, and
// forwards datagrams between authenticated clients by endpoint id, on a few threads of its own.

#include "tarvo/relay/connection_limits.hpp"

#include "tarvo/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo::relay {

struct RelayServerOptions {
  std::string listen = "127.0.0.1:0";
  // PEM files; both or neither. With them clients connect by wss://.
  std::string tls_cert;
  std::string tls_key;
  // The URL clients dial and sign for; empty: ws:// (or wss://) with the listening address.
  std::string url;
  unsigned threads = 2;
  // Bytes of datagrams waiting for one client; beyond it, datagrams for that client are dropped.
  // The sources that send to it share it equally, and the keys of each source their source's part.
  std::size_t client_queue_bytes = 512 * 1024;
  // Bytes of datagrams waiting for all clients together; beyond it, datagrams are dropped. While
  // it runs full it is shared out by the receiving clients' sources, then by client.
  std::size_t total_queue_bytes = 256u << 20;
  // From TCP connect to a proven key.
  std::chrono::milliseconds auth_timeout{10000};
  // Connections at once, proven or not, and those still proving their key.
  ConnectionLimits connections{};
};

class RelayServer {
 public:
  static base::Result<std::unique_ptr<RelayServer>> start(RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const;
  // The URL clients sign for.
  const std::string& url() const;
  // Authenticated clients connected now.
  std::size_t clients() const;
  // Bytes of datagrams waiting for clients now, against `total_queue_bytes`.
  std::size_t queued_bytes() const;
  // Closes every connection and stops serving; the destructor does it too.
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::relay

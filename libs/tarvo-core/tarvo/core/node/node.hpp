#pragma once
// The device's presence on the peer network: one QUIC endpoint with the device key, the handler
// of incoming "tarvo/1" connections, the transfer registry, and the report of its own address.

#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/net/endpoint.hpp"
#include "tarvo/net/router.hpp"
#include "tarvo/net/trusted_peers.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::core {

// Which relay servers the endpoint may use.
struct RelayChoice {
  struct Default {};
  struct Custom {
    std::vector<std::string> urls;
  };
  struct Disabled {};
  std::variant<Default, Custom, Disabled> choice;
};

// The endpoint's relay setting for a choice; equal URLs of a custom list count once.
net::RelayConfig relay_config(const RelayChoice& relay_choice);

// The service name of local-network discovery.
inline constexpr std::string_view kMdnsService = "tarvo";

struct NodeOptions {
  RelayChoice relay_choice;
  std::chrono::milliseconds idle_timeout{45'000};
  std::chrono::milliseconds keep_alive{10'000};
  net::SecretKey secret_key;
  std::uint64_t parallel_files = kParallelFiles;
  std::uint64_t send_window = 128ull << 20;
  std::optional<std::uint16_t> bind_port;
  std::uint32_t stream_receive_window = 32u << 20;
  std::uint32_t receive_window = 128u << 20;
  bool mdns = true;
  TransferTimings timings;
  // The peers the application trusts, which it keeps up to date; a node without it trusts none.
  std::shared_ptr<net::TrustedPeers> trusted_peers = std::make_shared<net::TrustedPeers>();
  // The folders the node receives into: what receives left unfinished there when it last ran
  // waits for its senders, and goes when they do not come back.
  std::vector<std::filesystem::path> receive_folders;
};

class Node {
 public:
  static base::Task<base::Result<Node>> start(NodeOptions options, std::shared_ptr<OfferHandler> handler,
                                              EventSender events);

  // Plans the paths, registers the transfer and starts it; the id as soon as it is registered.
  base::Task<base::Result<TransferId>> send(net::PeerAddr peer, std::vector<std::filesystem::path> paths);

  // Stops accepting, closes the endpoint and stops the node's transfer tasks and address watcher;
  // returns once they have all ended. Transfers keep the status they had.
  base::Task<void> shutdown();

  const std::shared_ptr<ProtocolState>& state() const { return state_; }
  const net::Endpoint& endpoint() const { return endpoint_; }

 private:
  Node(net::Endpoint e, net::Router r, std::shared_ptr<ProtocolState> s)
      : endpoint_(std::move(e)), router_(std::move(r)), state_(std::move(s)) {}
  net::Endpoint endpoint_;
  net::Router router_;
  std::shared_ptr<ProtocolState> state_;
};

// The endpoint's current own address record.
net::PeerAddr own_peer_addr(const Node& node);

// Reports the first own address at once and then every change, waiting for room in the channel.
base::Task<void> watch_node_addr(net::AddrWatcher watcher, EventSender events);

}  // namespace tarvo::core

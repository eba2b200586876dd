#pragma once
// The endpoint's shared state: its sockets, the connections by connection id, the queue of
// accepted connections and the own address. Everything but the address runs on one strand.

#include "detail/addr_state.hpp"
#include "detail/conn_impl.hpp"
#include "detail/tls_identity.hpp"
#include "detail/udp_socket.hpp"
#include "tarvo/base/async/channel.hpp"
#include "tarvo/net/connection.hpp"
#include "tarvo/net/endpoint.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::net::detail {

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  static constexpr std::size_t kCidLen = 18;
  static constexpr std::size_t kAcceptBacklog = 64;

  EndpointImpl(base::Executor ex, EndpointOptions options, std::shared_ptr<TlsIdentity> tls);

  base::Result<void> bind_sockets(std::optional<std::uint16_t> port);
  void start();

  const base::Executor& strand() const { return strand_; }
  const EndpointId& id() const { return id_; }
  const TransportConfig& transport() const { return options_.transport; }
  const std::vector<std::string>& alpns() const { return options_.alpns; }
  const EndpointOptions& options() const { return options_; }
  TlsIdentity& tls() const { return *tls_; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  const std::shared_ptr<AddrState>& addr() const { return addr_; }
  bool is_closed() const { return closed_; }

  // The socket for an address family; null when that family is not bound.
  UdpSocket* socket_for(const udp::endpoint& remote) const;
  std::vector<IpAddr> bound_addrs() const;

  void register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnImpl>& c);
  void unregister_cid(std::span<const std::uint8_t> cid);
  // Drops every connection id of the connection.
  void forget_conn(const ConnImpl& c);
  // A server connection finished its handshake: hand it to accept().
  void queue_incoming(const std::shared_ptr<ConnImpl>& c);
  // Flushes the connection after the current batch of received packets.
  void mark_dirty(const std::shared_ptr<ConnImpl>& c);

  base::Task<base::Result<Connection>> dial(PeerAddr peer, std::string alpn);
  base::Task<std::optional<Connecting>> accept();
  void refresh_own_addr();
  void close(std::string reason);

 private:
  base::Task<void> recv_loop(UdpSocket* sock);
  void dispatch(UdpSocket& sock, std::span<const std::uint8_t> pkt, const udp::endpoint& from);
  void flush_dirty();
  // Answers a packet of a connection this endpoint does not know (one of before a restart, or one
  // it has already forgotten) so that the peer ends it at once.
  void send_stateless_reset(UdpSocket& sock, std::size_t trigger_size, std::span<const std::uint8_t> dcid,
                            const udp::endpoint& to);
  base::Task<base::Result<Connection>> dial_one(const PeerAddr& peer, const udp::endpoint& to,
                                                const std::string& alpn);

  base::Executor strand_;
  EndpointOptions options_;
  EndpointId id_;
  std::shared_ptr<TlsIdentity> tls_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::chrono::steady_clock::time_point reset_window_start_{};
  std::size_t resets_in_window_ = 0;
  std::unique_ptr<UdpSocket> v4_;
  std::unique_ptr<UdpSocket> v6_;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid_;
  std::vector<std::shared_ptr<ConnImpl>> dirty_;
  base::Sender<Connecting> incoming_tx_;
  base::Receiver<Connecting> incoming_rx_;
  std::shared_ptr<AddrState> addr_;
  bool closed_ = false;
};

}  // namespace tarvo::net::detail

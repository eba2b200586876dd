#pragma once
// The endpoint's shared state: its sockets and relay links, the table of its connections, the
// admission of other hosts' handshakes and the places their connections hold, the queue of
// accepted connections and the own address. It is the host of its connections (conn_host.hpp).
// Everything but the address runs on one strand.

#include "detail/addr_state.hpp"
#include "detail/conn_host.hpp"
#include "detail/conn_impl.hpp"
#include "detail/conn_places.hpp"
#include "detail/conn_table.hpp"
#include "detail/endpoint_log.hpp"
#include "detail/relay_addrs.hpp"
#include "detail/relay_sink.hpp"
#include "detail/strand_notify.hpp"
#include "detail/udp_socket.hpp"
#include "direct/direct_paths.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/net/connection.hpp"
#include "tarvo/net/endpoint.hpp"
#include "tarvo/net/tls_identity.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::net::mdns {
class Discovery;
}

namespace tarvo::net::detail {

class EndpointImpl final : public ConnHost, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(base::Executor ex, EndpointOptions options, std::shared_ptr<TlsIdentity> tls);

  base::Result<void> bind_sockets(std::optional<std::uint16_t> port);
  void start();

  const EndpointId& id() const { return id_; }
  const EndpointOptions& options() const { return options_; }
  const std::shared_ptr<AddrState>& addr() const { return addr_; }
  bool is_closed() const { return closed_; }
  std::vector<IpAddr> bound_addrs() const;
  // The relay a relayed path goes through; null for a direct one.
  RelaySink* relay_of(const PacketPath& p) const;
  // The own IP addresses that a relayed peer is told to probe: loopback ones lead another device
  // nowhere but to itself.
  std::vector<IpAddr> own_candidates() const;
  // Tests stand a forwarder in for an address translation: peers are told these addresses instead.
  void offer_candidates_instead(std::vector<IpAddr> addrs) { candidates_instead_ = std::move(addrs); }
  direct::DirectPaths& direct() { return direct_; }
  EndpointStats stats() const;

  // What its connections reach (conn_host.hpp).
  const base::Executor& strand() const override { return strand_; }
  const TransportConfig& transport() const override { return options_.transport; }
  const std::vector<std::string>& alpns() const override { return options_.alpns; }
  const EndpointLimits& limits() const override { return options_.limits; }
  TlsIdentity& tls() const override { return *tls_; }
  const std::array<std::uint8_t, 32>& reset_secret() const override { return reset_secret_; }
  ConnTable<ConnImpl>& table() override { return table_; }
  ConnPlaces& places() override { return places_; }
  void queue_incoming(const std::shared_ptr<ConnImpl>& c) override;
  // Out of the table, the accept queue and the direct-path search.
  void forget(const ConnImpl& c) override;
  std::vector<std::uint8_t>& tx_scratch() override { return tx_scratch_; }
  // The endpoint's background tasks: a failure is logged as it ends; close stops and awaits them
  // all.
  base::TaskSet<void>& tasks() override { return tasks_; }
  void count_blocked_send() override { ++blocked_sends_; }
  PacketSink* sink_for(const udp::endpoint& remote) const override;
  UdpSocket* socket_for(const udp::endpoint& remote) const override;
  bool relay_connected(const PacketSink* sink) const override;
  TransportAddr transport_addr_of(const PacketPath& p) const override;
  void relayed_open(const std::shared_ptr<ConnImpl>& c) override { direct_.add_conn(c); }
  void relayed_again(const EndpointId& peer) override { direct_.relayed_again(peer); }

  // The peer's direct addresses first, its relays after their head start (endpoint_dial.cpp).
  base::Task<base::Result<Connection>> dial(PeerAddr peer, std::string alpn);
  base::Task<std::optional<Connecting>> accept();
  // Re-reads the interface addresses and what the relays see; relayed peers hear of a change.
  void refresh_own_addr();
  // The host's network may have changed: the own address is read again, local discovery announces
  // it, and every relayed peer hears the candidates again and is probed again.
  void network_change();
  // Closes every connection and the sockets, then waits for the endpoint's tasks.
  base::Task<void> close(std::string reason);

 private:
  base::Task<void> recv_loop(UdpSocket* sock);
  // Datagrams and absence notices from one relay.
  base::Task<void> relay_loop(RelaySink* sink);
  void on_relayed(RelaySink& sink, RelayInbound in);
  // Keeps the own address in step with the relay links' states.
  base::Task<void> watch_relay(RelaySink* sink);
  void start_relays();
  void dispatch(PacketSink& sink, std::span<const std::uint8_t> pkt, const udp::endpoint& from);
  // Flushes the connection after the current batch of received packets.
  void mark_dirty(const std::shared_ptr<ConnImpl>& c);
  // A client's first Initial: admitted, answered with a Retry, or refused without any state.
  void on_initial(PacketSink& sink, std::span<const std::uint8_t> pkt, const udp::endpoint& from,
                  const ngtcp2_pkt_hd& hd);
  // The stateless replies (endpoint_replies.cpp).
  void send_retry(PacketSink& sink, const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void send_refusal(PacketSink& sink, const ngtcp2_pkt_hd& hd, const udp::endpoint& to,
                    std::uint64_t code, std::string_view reason);
  void flush_dirty();
  // Answers a packet of a connection this endpoint does not know (one of before a restart, or one
  // it has already forgotten) so that the peer ends it at once.
  void send_stateless_reset(PacketSink& sink, std::size_t trigger_size, std::span<const std::uint8_t> dcid,
                            const udp::endpoint& to);
  // Tries the addresses side by side (dial_race.cpp): each a short while after the one before, or
  // at once when all before it have failed; the first handshake to complete wins and the others
  // are dropped. Each failure is added to `failures`.
  base::Task<base::Result<std::shared_ptr<ConnImpl>>> dial_direct(EndpointId peer, std::vector<IpAddr> addrs,
                                                                   std::string alpn, std::string& failures);
  base::Task<base::Result<std::shared_ptr<ConnImpl>>> dial_one(EndpointId peer, PacketPath path,
                                                               std::string alpn);
  // Local discovery (mdns/endpoint_discovery.cpp): started when a service name is set; a dial
  // adds what the local network answers for the peer's id.
  void start_local_discovery();
  base::Task<std::vector<IpAddr>> lookup_local(EndpointId peer, bool only_way);
  base::Task<base::Result<std::shared_ptr<ConnImpl>>> dial_local(const PeerAddr& peer, const std::string& alpn,
                                                                 std::string& failures);
  // The relay sinks for the relay URLs of a peer address that this endpoint uses.
  std::vector<RelaySink*> relays_for(const PeerAddr& peer) const;

  base::Executor strand_;
  EndpointOptions options_;
  EndpointId id_;
  std::shared_ptr<TlsIdentity> tls_;
  std::array<std::uint8_t, 32> reset_secret_{};
  // Keys the Retry tokens of this endpoint's life only.
  std::array<std::uint8_t, 32> token_secret_{};
  std::chrono::steady_clock::time_point reset_window_start_{};
  std::size_t resets_in_window_ = 0;
  std::unique_ptr<UdpSocket> v4_;
  std::unique_ptr<UdpSocket> v6_;
  std::vector<std::unique_ptr<RelaySink>> relays_;
  RelayAddrs relay_addrs_;
  ConnTable<ConnImpl> table_;
  std::vector<std::shared_ptr<ConnImpl>> dirty_;
  std::vector<std::uint8_t> tx_scratch_;
  ConnPlaces places_;
  std::deque<std::shared_ptr<ConnImpl>> accept_queue_;
  StrandNotify accept_changed_;
  std::shared_ptr<AddrState> addr_;
  std::shared_ptr<mdns::Discovery> mdns_;
  direct::DirectPaths direct_;
  std::optional<std::vector<IpAddr>> candidates_instead_;
  std::uint64_t blocked_sends_ = 0;
  bool closed_ = false;
  bool tasks_done_ = false;
  StrandNotify tasks_ended_;
  base::TaskSet<void> tasks_;
};

}  // namespace tarvo::net::detail

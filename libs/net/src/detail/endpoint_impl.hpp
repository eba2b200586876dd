#pragma once
// The endpoint's shared state: its sockets and relay links, the connections by connection id and
// by the peer's reset tokens, the admission of other hosts' handshakes, the queue of accepted
// connections and the own address. Everything but the address runs on one strand.

#include "detail/addr_state.hpp"
#include "detail/admission.hpp"
#include "detail/conn_impl.hpp"
#include "detail/keyed_hash.hpp"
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
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarvo::net::mdns {
class Discovery;
}

namespace tarvo::net::detail {

// The log of the endpoint's files (sockets, admission, dials).
inline auto& endpoint_log() {
  static auto l = base::logger("tarvo_net::endpoint");
  return l;
}

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  static constexpr std::size_t kCidLen = 18;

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
  // The endpoint's background tasks: a failure is logged as it ends; close stops and awaits them all.
  base::TaskSet<void>& tasks() { return tasks_; }
  Admission& admission() { return admission_; }
  // Which connection holds a place of the admission's, so that a verdict can free one.
  void remember_place(PlaceTicket t, const std::shared_ptr<ConnImpl>& c) { place_holders_[t] = c; }
  void forget_place(PlaceTicket t) { place_holders_.erase(t); }
  // Whether the application trusts the peer now.
  bool trusts(const EndpointId& peer) const;
  // Closes the connection holding the place, telling its peer why.
  void evict_place(PlaceTicket t, std::string_view reason);
  // Scratch space for one batch of outgoing packets, shared by every connection: a connection
  // holds no send buffer of its own between flushes.
  std::vector<std::uint8_t>& tx_scratch() { return tx_scratch_; }

  // The socket for an address family; null when that family is not bound.
  UdpSocket* socket_for(const udp::endpoint& remote) const;
  std::vector<IpAddr> bound_addrs() const;
  // The sink that reaches an address: a relay's for a virtual one, else the socket of its family.
  PacketSink* sink_for(const udp::endpoint& remote) const;
  // Whether the sink is a relay whose link is up now.
  bool relay_connected(const PacketSink* sink) const;
  // A path's remote as connections report it: a relay's URL for a relayed path.
  TransportAddr transport_addr_of(const PacketPath& p) const;
  // The relay a relayed path goes through; null for a direct one.
  RelaySink* relay_of(const PacketPath& p) const;
  // The own IP addresses that a relayed peer is told to probe: loopback ones lead another device
  // nowhere but to itself.
  std::vector<IpAddr> own_candidates() const;
  // Tests stand a forwarder in for an address translation: peers are told these addresses instead.
  void offer_candidates_instead(std::vector<IpAddr> addrs) { candidates_instead_ = std::move(addrs); }
  direct::DirectPaths& direct() { return direct_; }

  void add_conn(const std::shared_ptr<ConnImpl>& c);
  void register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnImpl>& c);
  void unregister_cid(std::span<const std::uint8_t> cid);
  // The connection's peer now holds these reset tokens instead of `before`.
  void replace_reset_tokens(const std::shared_ptr<ConnImpl>& c, const std::vector<ResetToken>& before,
                            const std::vector<ResetToken>& now);
  // Drops every connection id and reset token of the connection, and the connection.
  void forget_conn(const ConnImpl& c);
  // A server connection finished its handshake: hand it to accept().
  void queue_incoming(const std::shared_ptr<ConnImpl>& c);
  // Flushes the connection after the current batch of received packets.
  void mark_dirty(const std::shared_ptr<ConnImpl>& c);

  EndpointStats stats() const;
  void count_blocked_send() { ++blocked_sends_; }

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
  std::unordered_set<std::shared_ptr<ConnImpl>> conns_;
  std::unordered_map<CidKey, std::shared_ptr<ConnImpl>, CidHash> by_cid_;
  // A short-header packet with an unknown id may be a stateless reset: it goes only to the
  // connection whose peer holds the token in its last bytes, whatever path it came by.
  std::unordered_map<ResetToken, std::shared_ptr<ConnImpl>, ResetTokenHash> by_token_;
  std::vector<std::shared_ptr<ConnImpl>> dirty_;
  std::vector<std::uint8_t> tx_scratch_;
  Admission admission_;
  std::unordered_map<PlaceTicket, std::weak_ptr<ConnImpl>> place_holders_;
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

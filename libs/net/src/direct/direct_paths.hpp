#pragma once
// The endpoint's search for direct paths around its relays. For every peer with a live connection
// that started on a relay, it tells the peer its own candidate addresses through the relay (when
// the connection is established, when the candidates change, and on the probe schedule while the
// connection is relayed) and pings the peer's candidates from its UDP socket, so that both sides'
// address translations open for each other. A candidate that answers is handed to the dialler's
// connections, whose QUIC path validation then moves them. Everything runs on the endpoint's strand.
//
// Only a message that opens with the key of such a peer is acted on; anything else is dropped
// and counted. Pings answered and messages opened per second are bounded.

#include "detail/packet_sink.hpp"
#include "direct/probe_message.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace tarvo::net::detail {
class ConnImpl;
class EndpointImpl;
class RelaySink;
class UdpSocket;
}  // namespace tarvo::net::detail

namespace tarvo::net::direct {

using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

class DirectPaths {
 public:
  // The first round comes this soon after the connection is up; the wait doubles to the longest.
  static constexpr auto kFirstRound = std::chrono::seconds(1);
  static constexpr auto kLongestRound = std::chrono::seconds(16);
  // A pong later than this answers nothing.
  static constexpr auto kPingLife = std::chrono::seconds(5);
  // Bounds on what others' messages can cost.
  static constexpr std::size_t kOpensPerSecond = 2048;
  static constexpr std::size_t kPongsPerSecond = 64;  // per peer
  static constexpr std::size_t kMaxPendingPings = 4096;
  // A peer's ping makes this side ping it back at once, at most this often.
  static constexpr auto kPingBackGap = std::chrono::milliseconds(500);

  explicit DirectPaths(detail::EndpointImpl& ep);

  // A connection that started on a relay completed its handshake.
  void add_conn(const std::shared_ptr<detail::ConnImpl>& c);
  void remove_conn(const detail::ConnImpl& c);
  // Addresses of the peer the dial was given: probed like the ones it tells.
  void add_hints(const EndpointId& peer, const std::vector<IpAddr>& addrs);
  // A connection to the peer went (back) to its relay: probe again from the first round.
  void relayed_again(const EndpointId& peer);
  // The own candidates changed, or the network may have: every relayed peer hears and is probed.
  void announce_all();

  void on_udp(detail::UdpSocket& sock, std::span<const std::uint8_t> frame, const udp::endpoint& from);
  void on_relay(detail::RelaySink& relay, const EndpointId& from, std::span<const std::uint8_t> frame);

  void close();
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Peer {
    explicit Peer(SealKey k) : key(std::move(k)) {}
    SealKey key;
    std::vector<std::weak_ptr<detail::ConnImpl>> conns;
    detail::RelaySink* relay = nullptr;  // where its candidates go
    std::vector<IpAddr> candidates;      // what it told
    std::vector<IpAddr> hints;           // what the dial was given
    bool heard = false;                  // its candidates came at least once
    Clock::duration wait = kFirstRound;
    Clock::time_point next_round{};
    Clock::time_point last_ping_back{};
    Clock::time_point pong_window{};
    std::size_t pongs_in_window = 0;
  };
  struct SentPing {
    EndpointId peer;
    udp::endpoint to;
    Clock::time_point at;
  };

  // The peer with a live relayed connection; null otherwise (dead connections are dropped first).
  Peer* live_peer(const EndpointId& id);
  bool relayed(const Peer& p) const;
  void round(const EndpointId& id, Peer& p, Clock::time_point now);
  void send_candidates(const EndpointId& id, Peer& p);
  void ping_all(const EndpointId& id, Peer& p, Clock::time_point now);
  void on_ping(detail::UdpSocket& sock, const EndpointId& id, Peer& p, const Ping& ping, const udp::endpoint& from);
  void on_pong(const EndpointId& id, Peer& p, const Pong& pong, const udp::endpoint& from);
  bool may_open(Clock::time_point now);
  void drop(std::string_view why, const udp::endpoint& from);
  void arm();
  void on_timer();

  detail::EndpointImpl& ep_;
  std::unordered_map<EndpointId, Peer> peers_;
  std::map<Txid, SentPing> pings_;
  boost::asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  Clock::time_point open_window_{};
  std::size_t opens_in_window_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace tarvo::net::direct

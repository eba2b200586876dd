/*
 * Keeps per-peer state for connections that began on a relay, and runs the probe schedule over it.
 * add_conn creates a peer entry keyed by both identities, announces the own candidates through the
 * relay and pings at once. After that, on_timer runs a round for each due peer and doubles its
 * wait up to kLongestRound. Frames arrive through on_udp (pings, pongs) and on_relay (candidates).
 * A pong matching a ping recorded in pings_ is handed to every live connection of that peer.
 * Entries are pruned lazily in live_peer, and arm re-arms the one timer after each schedule
 * change.
 */
#include "direct/direct_paths.hpp"

#include "detail/addr_text.hpp"
#include "detail/conn_impl.hpp"
#include "detail/endpoint_impl.hpp"
#include "detail/relay_addrs.hpp"
#include "tarvo/base/log.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace tarvo::net::direct {
namespace {

// Created once, on first use, and shared by every call after that.
auto& direct_log() {
  static auto l = base::logger("tarvo_net::direct");
  return l;
}

}  // namespace

DirectPaths::DirectPaths(detail::EndpointImpl& ep) : ep_(ep), timer_(ep.strand()) {}

// Drops expired or closed connections first. An entry left with none is erased, so a returned
// pointer always has at least one open connection.
DirectPaths::Peer* DirectPaths::live_peer(const EndpointId& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return nullptr;
  std::erase_if(it->second.conns, [](const auto& w) {
    auto c = w.lock();
    return !c || !c->is_open();
  });
  if (it->second.conns.empty()) {
    peers_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// True while any live connection's current remote is a relay's virtual address. Once all have
// moved to direct addresses, rounds stop sending.
bool DirectPaths::relayed(const Peer& p) const {
  return std::any_of(p.conns.begin(), p.conns.end(), [](const auto& w) {
    auto c = w.lock();
    return c && detail::RelayAddrs::is_virtual(c->path().remote);
  });
}

void DirectPaths::add_conn(const std::shared_ptr<detail::ConnImpl>& c) {
  if (closed_) return;
  const EndpointId& id = c->remote_id();
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    // If no shared key can be derived from the two identities, the connection is simply not
    // tracked.
    auto key = SealKey::between(ep_.options().secret_key, id);
    if (!key) return;
    it = peers_.emplace(id, Peer(*key)).first;
  }
  Peer& p = it->second;
  p.conns.push_back(c);
  // The relay used for candidates is the one under the most recently added connection that sits on
  // a relay.
  if (auto* r = ep_.relay_of(c->path())) p.relay = r;
  // The peer hears at once where to look; the probes follow on the schedule.
  send_candidates(id, p);
  ping_all(id, p, Clock::now());
  // Rounds then come 1, 2, 4, 8 and 16 s apart, and after that every 16 s.
  p.wait = kFirstRound;
  p.next_round = Clock::now() + p.wait;
  arm();
}

void DirectPaths::remove_conn(const detail::ConnImpl& c) {
  auto it = peers_.find(c.remote_id());
  if (it == peers_.end()) return;
  // Also clears expired entries while removing c, and erases the peer once none remain.
  std::erase_if(it->second.conns, [&](const auto& w) {
    auto l = w.lock();
    return !l || l.get() == &c;
  });
  if (it->second.conns.empty()) peers_.erase(it);
}

void DirectPaths::add_hints(const EndpointId& id, const std::vector<IpAddr>& addrs) {
  Peer* p = live_peer(id);
  if (!p || addrs.empty()) return;
  // New hints replace the old ones, while an empty list leaves the old ones in place.
  p->hints = addrs;
  ping_all(id, *p, Clock::now());
}

void DirectPaths::relayed_again(const EndpointId& id) {
  Peer* p = live_peer(id);
  if (!p) return;
  p->wait = kFirstRound;
  p->next_round = Clock::now() + p->wait;
  arm();
}

void DirectPaths::announce_all() {
  const auto now = Clock::now();
  for (auto it = peers_.begin(); it != peers_.end();) {
    const EndpointId id = it->first;
    // In an unordered_map, erasing an entry invalidates only that entry's iterator, so advancing
    // first keeps it valid.
    ++it;  // the peer may go
    if (Peer* p = live_peer(id); p && relayed(*p)) {
      // Resets the backoff so the next round after this one comes 1 s later.
      p->wait = kFirstRound;
      round(id, *p, now);
    }
  }
  arm();
}

// A peer that is no longer relayed still has its schedule advanced, but sends nothing. For
// example, wait 4 s sets next_round to now + 4 s and wait to 8 s.
void DirectPaths::round(const EndpointId& id, Peer& p, Clock::time_point now) {
  if (relayed(p)) {
    send_candidates(id, p);
    ping_all(id, p, now);
  }
  p.next_round = now + p.wait;
  p.wait = std::min<Clock::duration>(p.wait * 2, kLongestRound);
}

void DirectPaths::send_candidates(const EndpointId& id, Peer& p) {
  if (!p.relay) return;
  auto own = ep_.own_candidates();
  // Capped at kMaxCandidates, which is also the most the encoder writes.
  if (own.size() > kMaxCandidates) own.resize(kMaxCandidates);
  const Bytes frame = seal(p.key, Message{ep_.id(), Candidates{std::move(own)}});
  const std::array<std::span<const std::uint8_t>, 1> parts{frame};
  p.relay->link().send(id, parts);
}

void DirectPaths::ping_all(const EndpointId& id, Peer& p, Clock::time_point now) {
  // Stale entries are removed first so they do not count against kMaxPendingPings.
  std::erase_if(pings_, [&](const auto& e) { return now - e.second.at > kPingLife; });
  // The told candidates come first, then any hints not already among them.
  std::vector<IpAddr> targets = p.candidates;
  for (const auto& h : p.hints)
    if (std::find(targets.begin(), targets.end(), h) == targets.end()) targets.push_back(h);
  for (const auto& to : targets) {
    // Port 0, unspecified and multicast addresses can never answer, so they are skipped.
    if (to.port() == 0 || to.address().is_unspecified() || to.address().is_multicast()) continue;
    detail::UdpSocket* sock = ep_.socket_for(to);
    // Uses continue, not break: a target of the other family may still have a socket.
    if (!sock || pings_.size() >= kMaxPendingPings) continue;
    Ping ping;
    // The random txid ties the eventual pong to this peer and this exact target.
    randombytes_buf(ping.txid.data(), ping.txid.size());
    pings_[ping.txid] = {id, to, now};
    const Bytes frame = seal(p.key, Message{ep_.id(), ping});
    (void)sock->send(to, frame, frame.size());
    direct_log()->debug("ping to {} at {}", id, detail::addr_text(to));
  }
}

// Fixed one-second windows shared by all senders. For example, the 2049th open within a window is
// refused until the window rolls over.
bool DirectPaths::may_open(Clock::time_point now) {
  if (now - open_window_ >= std::chrono::seconds(1)) {
    open_window_ = now;
    opens_in_window_ = 0;
  }
  return ++opens_in_window_ <= kOpensPerSecond;
}

void DirectPaths::drop(std::string_view why, const udp::endpoint& from) {
  ++dropped_;
  direct_log()->debug("direct-path message from {} dropped: {}", detail::addr_text(from), why);
}

void DirectPaths::on_udp(detail::UdpSocket& sock, std::span<const std::uint8_t> frame, const udp::endpoint& from) {
  if (closed_) return;
  // Checks only the magic and the length. The id is read unauthenticated and serves just to look
  // up a key.
  auto sender = frame_sender(frame);
  if (!sender) return drop("not a message", from);
  auto id = EndpointId::from_bytes(*sender);
  Peer* p = id ? live_peer(*id) : nullptr;
  if (!p) return drop("no relayed connection with the sender", from);
  // Only opening costs: what claims no known peer was dropped by a lookup.
  if (!may_open(Clock::now())) return drop("too many messages", from);
  // Authenticates with that peer's key, and also checks that the sealed sender matches the claimed
  // one.
  auto m = open(p->key, *id, frame);
  if (!m) return drop(m.error().message(), from);
  if (auto* ping = std::get_if<Ping>(&m->body)) return on_ping(sock, *id, *p, *ping, from);
  if (auto* pong = std::get_if<Pong>(&m->body)) return on_pong(*id, *p, *pong, from);
  drop("candidates come through the relay only", from);
}

void DirectPaths::on_relay(detail::RelaySink& relay, const EndpointId& from, std::span<const std::uint8_t> frame) {
  // The relay's local endpoint serves only to label drops in the log.
  const udp::endpoint at = relay.local();
  if (closed_) return;
  Peer* p = live_peer(from);
  if (!p) return drop("no relayed connection with the sender", at);
  if (!may_open(Clock::now())) return drop("too many messages", at);
  auto m = open(p->key, from, frame);
  if (!m) return drop(m.error().message(), at);
  auto* c = std::get_if<Candidates>(&m->body);
  if (!c) return drop("probes come over UDP only", at);
  // Once candidates have been heard, an unchanged list repeated later triggers nothing.
  if (c->addrs == p->candidates && p->heard) return;
  direct_log()->debug("{} tells {} candidates", from, c->addrs.size());
  p->candidates = std::move(c->addrs);
  // Ours may have come before its side knew the connection: the first time, it hears them again.
  if (!std::exchange(p->heard, true)) send_candidates(from, *p);
  if (relayed(*p)) ping_all(from, *p, Clock::now());
}

void DirectPaths::on_ping(detail::UdpSocket& sock, const EndpointId& id, Peer& p, const Ping& ping,
                          const udp::endpoint& from) {
  const auto now = Clock::now();
  // A per-peer one-second window, separate from the global open budget.
  if (now - p.pong_window >= std::chrono::seconds(1)) {
    p.pong_window = now;
    p.pongs_in_window = 0;
  }
  if (++p.pongs_in_window > kPongsPerSecond) return drop("too many pings", from);
  // The pong carries the address the ping arrived from, so the peer learns how this side sees it.
  const Bytes frame = seal(p.key, Message{ep_.id(), Pong{ping.txid, from}});
  (void)sock.send(from, frame, frame.size());
  // The peer probes now, so its side's translation is open: probing back at once finds the path
  // without waiting for the next round.
  if (relayed(p) && now - p.last_ping_back >= kPingBackGap) {
    p.last_ping_back = now;
    ping_all(id, p, now);
  }
}

void DirectPaths::on_pong(const EndpointId& id, Peer& p, const Pong& pong, const udp::endpoint& from) {
  // Accepted only for a txid of ours, sent to this peer, at exactly this address, within
  // kPingLife. Erasing the entry makes each ping count once.
  auto it = pings_.find(pong.txid);
  if (it == pings_.end() || it->second.peer != id || it->second.to != from ||
      Clock::now() - it->second.at > kPingLife)
    return drop("answers no ping of ours", from);
  pings_.erase(it);
  direct_log()->debug("{} answers at {}, sees us at {}", id, detail::addr_text(from), detail::addr_text(pong.observed));
  for (const auto& w : p.conns)
    if (auto c = w.lock()) c->direct_path_answered(from);
}

void DirectPaths::arm() {
  if (closed_) return;
  auto next = Clock::time_point::max();
  // The earliest next_round across all peers.
  for (const auto& [id, p] : peers_) next = std::min(next, p.next_round);
  // Re-arms only for a deadline earlier than the pending one. Later deadlines are picked up when
  // the pending one fires, because on_timer calls arm again.
  if (next == Clock::time_point::max() || next >= armed_) return;
  armed_ = next;
  // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns.
  timer_.expires_at(next);
  // The weak pointer lets a timer that fires after the endpoint is gone do nothing.
  timer_.async_wait([w = ep_.weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto ep = w.lock()) ep->direct().on_timer();
  });
}

void DirectPaths::on_timer() {
  // Cleared first so that the arm() call at the end can set any deadline.
  armed_ = Clock::time_point::max();
  if (closed_) return;
  const auto now = Clock::now();
  for (auto it = peers_.begin(); it != peers_.end();) {
    const EndpointId id = it->first;
    ++it;
    Peer* p = live_peer(id);
    if (p && p->next_round <= now) round(id, *p, now);
  }
  arm();
}

void DirectPaths::close() {
  closed_ = true;
  // Makes the pending wait complete with an error, while closed_ keeps every entry point from
  // acting again.
  timer_.cancel();
  peers_.clear();
  pings_.clear();
}

}  // namespace tarvo::net::direct

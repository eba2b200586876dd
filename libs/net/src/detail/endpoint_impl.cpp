#include "detail/endpoint_impl.hpp"

#include "detail/clock.hpp"
#include "detail/local_addrs.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>

namespace tarvo::net::detail {
namespace {

auto& log() {
  static auto l = base::logger("tarvo_net::endpoint");
  return l;
}

std::string addr_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

const ngtcp2_sockaddr* sockaddr_of(const udp::endpoint& e) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(e.data());
}

// A client answers a Retry at once; a token older than this is refused.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// Retry and refusal packets are a few hundred bytes at most, always smaller than the Initial
// (at least 1200 bytes) that they answer.
constexpr std::size_t kStatelessReplyMax = 512;

}  // namespace

EndpointImpl::EndpointImpl(base::Executor ex, EndpointOptions options,
                           std::shared_ptr<TlsIdentity> tls)
    : strand_(base::new_strand(ex)),
      options_(std::move(options)),
      id_(options_.secret_key.public_key()),
      tls_(std::move(tls)),
      admission_(options_.limits),
      addr_(std::make_shared<AddrState>()),
      tasks_(strand_, log()) {
  // Derived from the device key, so that the same device after a restart can still end its old
  // connections with a reset that their peers accept, instead of leaving them to the idle time-out.
  // A second process with the same key could forge such resets too: the node holds an exclusive
  // lock on its data folder so that only one runs.
  static constexpr std::string_view kResetContext = "tarvo stateless reset";
  crypto_generichash(reset_secret_.data(), reset_secret_.size(),
                     reinterpret_cast<const unsigned char*>(kResetContext.data()), kResetContext.size(),
                     options_.secret_key.bytes().data(), options_.secret_key.bytes().size());
  randombytes_buf(token_secret_.data(), token_secret_.size());
}

base::Result<void> EndpointImpl::bind_sockets(std::optional<std::uint16_t> port) {
  const std::uint16_t p = port.value_or(0);
  TARVO_TRY(v4, UdpSocket::bind(strand_, udp::endpoint(asio::ip::address_v4::any(), p)));
  v4_ = std::move(v4);
  // IPv6 is a bonus: a host without it still works over IPv4.
  auto v6 = UdpSocket::bind(strand_, udp::endpoint(asio::ip::address_v6::any(), p));
  if (v6)
    v6_ = std::move(*v6);
  else
    log()->debug("no IPv6 socket: {}", v6.error());
  return base::Ok{};
}

void EndpointImpl::start() {
  for (UdpSocket* s : {v4_.get(), v6_.get()})
    if (s) tasks_.spawn(recv_loop(s));
  refresh_own_addr();
}

UdpSocket* EndpointImpl::socket_for(const udp::endpoint& remote) const {
  return remote.address().is_v6() ? v6_.get() : v4_.get();
}

std::vector<IpAddr> EndpointImpl::bound_addrs() const {
  std::vector<IpAddr> out;
  for (UdpSocket* s : {v4_.get(), v6_.get()})
    if (s) out.push_back(s->local());
  return out;
}

void EndpointImpl::register_cid(std::span<const std::uint8_t> cid,
                                const std::shared_ptr<ConnImpl>& c) {
  if (closed_) return;
  by_cid_[CidKey::of(cid)] = c;
}

void EndpointImpl::unregister_cid(std::span<const std::uint8_t> cid) {
  by_cid_.erase(CidKey::of(cid));
}

void EndpointImpl::move_remote(const std::shared_ptr<ConnImpl>& c,
                               const std::optional<udp::endpoint>& before, const udp::endpoint& now) {
  if (closed_) return;
  if (before) {
    if (auto it = by_addr_.find(*before); it != by_addr_.end()) {
      std::erase(it->second, c);
      if (it->second.empty()) by_addr_.erase(it);
    }
  }
  by_addr_[now].push_back(c);
}

void EndpointImpl::forget_conn(const ConnImpl& c) {
  for (const CidKey& k : c.cids())
    if (auto it = by_cid_.find(k); it != by_cid_.end() && it->second.get() == &c) by_cid_.erase(it);
  if (auto it = by_addr_.find(c.remote_addr()); it != by_addr_.end()) {
    std::erase_if(it->second, [&](const auto& p) { return p.get() == &c; });
    if (it->second.empty()) by_addr_.erase(it);
  }
  std::erase_if(accept_queue_, [&](const auto& p) { return p.get() == &c; });
}

void EndpointImpl::queue_incoming(const std::shared_ptr<ConnImpl>& c) {
  // The queue needs no bound of its own: each entry still holds its half-open place until
  // accept() takes it, so the half-open limits bound the queue and new handshakes are refused
  // before a completed one could be dropped.
  accept_queue_.push_back(c);
  accept_changed_.notify_all();
}

void EndpointImpl::mark_dirty(const std::shared_ptr<ConnImpl>& c) {
  for (const auto& d : dirty_)
    if (d == c) return;
  dirty_.push_back(c);
}

void EndpointImpl::flush_dirty() {
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (auto& c : dirty) c->flush();
}

base::Task<void> EndpointImpl::recv_loop(UdpSocket* sock) {
  auto self = shared_from_this();
  while (!closed_) {
    if (!co_await sock->wait_readable()) break;
    // Drain a few batches, then answer: acknowledgements go out once per batch, not per packet.
    for (int round = 0; round < 8 && !closed_; ++round) {
      auto batch = sock->recv_batch();
      if (batch.empty()) break;
      for (const Datagram& d : batch) {
        const std::size_t seg = d.segment ? d.segment : d.data.size();
        for (std::size_t off = 0; off < d.data.size(); off += seg)
          dispatch(*sock, d.data.subspan(off, std::min(seg, d.data.size() - off)), d.from);
      }
    }
    flush_dirty();
    // Let the tasks waiting on this runtime go first (the accept loop above all) before more
    // packets come in, however many are waiting.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

void EndpointImpl::dispatch(UdpSocket& sock, std::span<const std::uint8_t> pkt,
                            const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return;
  const PacketPath path{&sock, from};
  if (auto it = by_cid_.find(CidKey::of({vc.dcid, vc.dcidlen})); it != by_cid_.end()) {
    auto c = it->second;  // the connection may forget itself while reading
    c->read_packet(path, pkt);
    return;
  }
  if (closed_) return;
  const bool short_header = (pkt[0] & 0x80) == 0;
  if (short_header) {
    // A stateless reset carries no id of ours: only the connections with that peer address know
    // its token, so they read it. A packet from an address with no connection gets a reset.
    auto it = by_addr_.find(from);
    if (it == by_addr_.end()) {
      send_stateless_reset(sock, pkt.size(), {vc.dcid, vc.dcidlen}, from);
      return;
    }
    auto with_peer = it->second;  // reading may change the index
    for (const auto& c : with_peer) c->read_packet(path, pkt);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;  // only a client's Initial opens one
  on_initial(sock, pkt, from, hd);
}

void EndpointImpl::on_initial(UdpSocket& sock, std::span<const std::uint8_t> pkt,
                              const udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original;
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret_.data(),
                                         token_secret_.size(), hd.version, sockaddr_of(from),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         kRetryTokenLife, now_ts()) != 0) {
      send_refusal(sock, hd, from, NGTCP2_INVALID_TOKEN, "invalid token");
      return;
    }
    odcid = original;
  }
  std::string_view why;
  switch (admission_.verdict(from.address(), odcid.has_value(), &why)) {
    case Admission::Verdict::refuse:
      log()->debug("handshake from {} refused: {}", addr_text(from), why);
      send_refusal(sock, hd, from, NGTCP2_CONNECTION_REFUSED, why);
      return;
    case Admission::Verdict::retry:
      send_retry(sock, hd, from);
      return;
    case Admission::Verdict::accept:
      break;
  }
  const PacketPath path{&sock, from};
  auto c = ConnImpl::make_server(shared_from_this(), path, hd, odcid);
  if (!c) {
    log()->warn("incoming connection from {} failed: {:#}", addr_text(from), c.error());
    return;
  }
  (*c)->read_packet(path, pkt);
}

void EndpointImpl::send_retry(UdpSocket& sock, const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret_.data(), token_secret_.size(), hd.version, sockaddr_of(to),
      static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kStatelessReplyMax> out{};
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid,
                                                   &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  (void)sock.send(to, std::span(out).first(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
}

void EndpointImpl::send_refusal(UdpSocket& sock, const ngtcp2_pkt_hd& hd, const udp::endpoint& to,
                                std::uint64_t code, std::string_view reason) {
  std::array<std::uint8_t, kStatelessReplyMax> out{};
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code,
      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n <= 0) return;
  (void)sock.send(to, std::span(out).first(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
}

void EndpointImpl::send_stateless_reset(UdpSocket& sock, std::size_t trigger_size,
                                        std::span<const std::uint8_t> dcid, const udp::endpoint& to) {
  // Smaller than what triggered it, so that two endpoints can never keep resetting each other,
  // and large enough to look like any other short packet.
  constexpr std::size_t kMinTrigger = 43, kMaxReset = 64, kPerSecond = 64;
  if (trigger_size < kMinTrigger || dcid.size() > NGTCP2_MAX_CIDLEN) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - reset_window_start_ >= std::chrono::seconds(1)) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > kPerSecond) return;

  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(), reset_secret_.size(),
                                                   &cid) != 0)
    return;
  std::array<std::uint8_t, kMaxReset> out{};
  const std::size_t size = std::min(trigger_size - 1, kMaxReset);
  std::array<std::uint8_t, kMaxReset> unpredictable{};
  const std::size_t randlen = size - 1 - token.size();
  randombytes_buf(unpredictable.data(), randlen);
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), size, token.data(), unpredictable.data(), randlen);
  if (n <= 0) return;
  (void)sock.send(to, std::span(out).first(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
}

base::Task<base::Result<Connection>> EndpointImpl::dial(PeerAddr peer, std::string alpn) {
  auto self = shared_from_this();
  if (closed_) co_return base::Error("endpoint closed");
  const auto addrs = peer.ip_addrs();
  if (addrs.empty()) co_return base::Error::msg("no IP address known for {}", peer.id);
  std::string failures;
  for (const auto& to : addrs) {
    auto r = co_await dial_one(peer, to, alpn);
    if (r) co_return r;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", addr_text(to), r.error().message());
  }
  co_return base::Error::msg("could not reach {}: {}", peer.id, failures);
}

base::Task<base::Result<Connection>> EndpointImpl::dial_one(const PeerAddr& peer,
                                                            const udp::endpoint& to,
                                                            const std::string& alpn) {
  UdpSocket* sock = socket_for(to);
  if (!sock) co_return base::Error("no socket for this address family");
  TARVO_CO_TRY(c, ConnImpl::make_client(shared_from_this(), {sock, to}, peer.id, alpn));
  // A cancelled dial leaves nothing behind.
  struct Abandon {
    std::shared_ptr<ConnImpl> c;
    ~Abandon() {
      if (c) c->abandon();
    }
  } guard{c};
  c->flush();
  while (!c->handshake_done() && !c->close_reason()) co_await c->wait_state_change();
  guard.c.reset();
  if (auto reason = c->close_reason()) {
    if (c->auth_error()) co_return base::Error(*c->auth_error());
    co_return base::Error(reason->to_string());
  }
  co_return Connection(std::make_shared<ConnRef>(c));
}

base::Task<std::optional<Connecting>> EndpointImpl::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accept_queue_.empty()) {
      auto c = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      c->release_half_open();
      co_return Connecting(Connection(std::make_shared<ConnRef>(c)));
    }
    if (closed_) co_return std::nullopt;
    co_await accept_changed_.wait();
  }
}

void EndpointImpl::refresh_own_addr() {
  PeerAddr a{id_, {}};
  for (const auto& ip : interface_addresses()) {
    UdpSocket* s = ip.is_v6() ? v6_.get() : v4_.get();
    if (s) a.addrs.insert(IpAddr(ip, s->local().port()));
  }
  addr_->set(std::move(a));
}

EndpointStats EndpointImpl::stats() const {
  return {admission_.half_open(), admission_.incoming(), all_conns().size(), blocked_sends_};
}

std::vector<std::shared_ptr<ConnImpl>> EndpointImpl::all_conns() const {
  // Every connection is filed under its remote address from its creation until it is forgotten.
  std::vector<std::shared_ptr<ConnImpl>> conns;
  for (const auto& [addr, list] : by_addr_) conns.insert(conns.end(), list.begin(), list.end());
  return conns;
}

base::Task<void> EndpointImpl::close(std::string reason) {
  auto self = shared_from_this();
  if (!closed_) {
    closed_ = true;
    for (auto& c : all_conns()) c->close_for_shutdown(reason);
    by_cid_.clear();
    by_addr_.clear();
    accept_queue_.clear();
    for (UdpSocket* s : {v4_.get(), v6_.get()})
      if (s) s->close();
    accept_changed_.notify_all();
    addr_->close();
    co_await tasks_.close();
    tasks_done_ = true;
    tasks_ended_.notify_all();
  }
  while (!tasks_done_) co_await tasks_ended_.wait();
}

}  // namespace tarvo::net::detail

#include "detail/endpoint_impl.hpp"

#include "detail/local_addrs.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

std::string key_of(std::span<const std::uint8_t> cid) {
  return {reinterpret_cast<const char*>(cid.data()), cid.size()};
}

std::string addr_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

EndpointImpl::EndpointImpl(base::Executor ex, EndpointOptions options,
                           std::shared_ptr<TlsIdentity> tls)
    : strand_(base::new_strand(ex)),
      options_(std::move(options)),
      id_(options_.secret_key.public_key()),
      tls_(std::move(tls)),
      addr_(std::make_shared<AddrState>()) {
  // Derived from the device key, so that the same device after a restart can still end its old
  // connections with a reset that their peers accept, instead of leaving them to the idle time-out.
  static constexpr std::string_view kResetContext = "tarvo stateless reset";
  crypto_generichash(reset_secret_.data(), reset_secret_.size(),
                     reinterpret_cast<const unsigned char*>(kResetContext.data()), kResetContext.size(),
                     options_.secret_key.bytes().data(), options_.secret_key.bytes().size());
  auto [tx, rx] = base::make_channel<Connecting>(kAcceptBacklog);
  incoming_tx_ = std::move(tx);
  incoming_rx_ = std::move(rx);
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
    if (s) asio::co_spawn(strand_, recv_loop(s), asio::detached);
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
  by_cid_[key_of(cid)] = c;
}

void EndpointImpl::unregister_cid(std::span<const std::uint8_t> cid) { by_cid_.erase(key_of(cid)); }

void EndpointImpl::forget_conn(const ConnImpl& c) {
  std::erase_if(by_cid_, [&](const auto& e) { return e.second.get() == &c; });
}

void EndpointImpl::queue_incoming(const std::shared_ptr<ConnImpl>& c) {
  if (!incoming_tx_ || incoming_tx_.try_send(Connecting(Connection(std::make_shared<ConnRef>(c)))) !=
                           base::TrySend::sent)
    log()->debug("incoming connection from {} dropped: nobody accepts", c->remote_id());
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
  }
}

void EndpointImpl::dispatch(UdpSocket& sock, std::span<const std::uint8_t> pkt,
                            const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return;
  const PacketPath path{&sock, from};
  if (auto it = by_cid_.find(key_of({vc.dcid, vc.dcidlen})); it != by_cid_.end()) {
    auto c = it->second;  // the connection may forget itself while reading
    c->read_packet(path, pkt);
    return;
  }
  if (closed_) return;
  const bool short_header = (pkt[0] & 0x80) == 0;
  if (short_header) {
    // A stateless reset carries no id of ours: only the connections with that peer address know
    // its token, so they read it. A packet from an address with no connection gets a reset.
    std::vector<std::shared_ptr<ConnImpl>> with_peer;
    for (const auto& [cid, c] : by_cid_)
      if (c->remote_addr() == from && std::find(with_peer.begin(), with_peer.end(), c) == with_peer.end())
        with_peer.push_back(c);
    for (const auto& c : with_peer) c->read_packet(path, pkt);
    if (with_peer.empty()) send_stateless_reset(sock, pkt.size(), {vc.dcid, vc.dcidlen}, from);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;  // only a client's Initial opens one
  auto c = ConnImpl::make_server(shared_from_this(), path, hd);
  if (!c) {
    log()->warn("incoming connection from {} failed: {:#}", addr_text(from), c.error());
    return;
  }
  (*c)->read_packet(path, pkt);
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
  co_return co_await incoming_rx_.recv();
}

void EndpointImpl::refresh_own_addr() {
  PeerAddr a{id_, {}};
  for (const auto& ip : interface_addresses()) {
    UdpSocket* s = ip.is_v6() ? v6_.get() : v4_.get();
    if (s) a.addrs.insert(IpAddr(ip, s->local().port()));
  }
  addr_->set(std::move(a));
}

void EndpointImpl::close(std::string reason) {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<ConnImpl>> conns;
  for (auto& [cid, c] : by_cid_)
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  for (auto& c : conns) c->close_for_shutdown(reason);
  by_cid_.clear();
  for (UdpSocket* s : {v4_.get(), v6_.get()})
    if (s) s->close();
  incoming_tx_.reset();
  // Connections nobody accepted hold the endpoint: let them go.
  while (incoming_rx_.try_recv()) {
  }
  addr_->close();
}

}  // namespace tarvo::net::detail

#include "detail/endpoint_impl.hpp"

#include "detail/local_addrs.hpp"
#include "direct/own_addrs.hpp"
#include "mdns/discovery.hpp"
#include "tarvo/base/log.hpp"

#include <sodium.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace tarvo::net::detail {
namespace {

#ifndef TARVO_DEFAULT_RELAYS
#define TARVO_DEFAULT_RELAYS ""
#endif

// The built-in relay list, a build setting: URLs separated by commas.
std::vector<RelayUrl> default_relays() {
  std::vector<RelayUrl> out;
  std::istringstream in(TARVO_DEFAULT_RELAYS);
  for (std::string url; std::getline(in, url, ',');)
    if (!url.empty()) out.push_back({url});
  return out;
}

std::vector<RelayUrl> relay_urls(const RelayConfig& c) {
  switch (c.mode) {
    case RelayConfig::Mode::preset:
      return default_relays();
    case RelayConfig::Mode::list: {
      std::vector<RelayUrl> out;
      for (const auto& u : c.urls)
        if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
      return out;
    }
    case RelayConfig::Mode::off:
      break;
  }
  return {};
}

}  // namespace

EndpointImpl::EndpointImpl(base::Executor ex, EndpointOptions options,
                           std::shared_ptr<TlsIdentity> tls)
    : strand_(base::new_strand(ex)),
      options_(std::move(options)),
      id_(options_.secret_key.public_key()),
      tls_(std::move(tls)),
      places_(options_.limits, options_.trusted),
      addr_(std::make_shared<AddrState>()),
      direct_(*this),
      tasks_(strand_, "the endpoint") {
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
    endpoint_log()->debug("no IPv6 socket: {}", v6.error());
  return base::Ok{};
}

void EndpointImpl::start() {
  for (UdpSocket* s : {v4_.get(), v6_.get()})
    if (s) tasks_.spawn(recv_loop(s));
  start_relays();
  start_local_discovery();
  refresh_own_addr();
}

void EndpointImpl::start_relays() {
  for (auto& url : relay_urls(options_.relays)) {
    auto sink = std::make_unique<RelaySink>(relays_.size(), relay_addrs_);
    // A relay this endpoint cannot use is left out rather than failing the endpoint.
    if (auto started = sink->start(url, options_.secret_key); !started) {
      endpoint_log()->warn("relay {} left out: {:#}", url.url, started.error());
      continue;
    }
    relays_.push_back(std::move(sink));
  }
  for (auto& r : relays_) {
    tasks_.spawn(relay_loop(r.get()));
    tasks_.spawn(watch_relay(r.get()));
  }
}

PacketSink* EndpointImpl::sink_for(const udp::endpoint& remote) const {
  if (!RelayAddrs::is_virtual(remote)) return socket_for(remote);
  auto t = relay_addrs_.lookup(remote);
  return t && t->relay < relays_.size() ? relays_[t->relay].get() : nullptr;
}

bool EndpointImpl::relay_connected(const PacketSink* sink) const {
  return std::any_of(relays_.begin(), relays_.end(),
                     [&](const auto& r) { return r.get() == sink && r->connected(); });
}

TransportAddr EndpointImpl::transport_addr_of(const PacketPath& p) const {
  if (RelayAddrs::is_virtual(p.remote)) {
    if (auto t = relay_addrs_.lookup(p.remote); t && t->relay < relays_.size())
      return relays_[t->relay]->link().url();
    return CustomAddr{};
  }
  return IpAddr(p.remote);
}

RelaySink* EndpointImpl::relay_of(const PacketPath& p) const {
  if (!RelayAddrs::is_virtual(p.remote)) return nullptr;
  for (const auto& r : relays_)
    if (r.get() == p.sink) return r.get();
  return nullptr;
}

std::vector<IpAddr> EndpointImpl::own_candidates() const {
  if (candidates_instead_) return *candidates_instead_;
  auto out = addr_->get().ip_addrs();
  std::erase_if(out, [](const IpAddr& a) { return a.address().is_loopback(); });
  return out;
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

void EndpointImpl::forget(const ConnImpl& c) {
  table_.forget(c);
  std::erase_if(accept_queue_, [&](const auto& p) { return p.get() == &c; });
  direct_.remove_conn(c);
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
        for (std::size_t off = 0; off < d.data.size(); off += seg) {
          const auto one = d.data.subspan(off, std::min(seg, d.data.size() - off));
          if (direct::is_probe_frame(one))
            direct_.on_udp(*sock, one, d.from);
          else
            dispatch(*sock, one, d.from);
        }
      }
    }
    flush_dirty();
    // Let the tasks waiting on this runtime go first (the accept loop above all) before more
    // packets come in, however many are waiting.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

base::Task<void> EndpointImpl::relay_loop(RelaySink* sink) {
  auto self = shared_from_this();
  auto& rx = sink->link().receiver();
  while (!closed_) {
    auto in = co_await rx.recv();
    if (!in || closed_) break;
    on_relayed(*sink, std::move(*in));
    // Take what else is there, then answer, as for a socket's batch.
    for (int n = 0; n < 256 && !closed_; ++n) {
      auto more = rx.try_recv();
      if (!more) break;
      on_relayed(*sink, std::move(*more));
    }
    flush_dirty();
    relay_addrs_.prune([&](const udp::endpoint& a) {
      return table_.any_of([&](const ConnImpl& c) { return c.uses_remote(a); });
    });
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

void EndpointImpl::on_relayed(RelaySink& sink, RelayInbound in) {
  if (auto* d = std::get_if<RelayDatagram>(&in)) {
    if (direct::is_probe_frame(d->data))
      direct_.on_relay(sink, d->from, d->data);
    else
      dispatch(sink, d->data, relay_addrs_.remote_for(sink.index(), d->from));
    return;
  }
  // The relay dropped our datagrams for this peer: a dial to it through this relay cannot succeed.
  const auto& absent = std::get<RelayPeerAbsent>(in);
  const auto remote = relay_addrs_.remote_for(sink.index(), absent.id);
  for (const auto& c : table_.all())
    if (!c->handshake_done() && c->path().remote == remote)
      c->abort_handshake(fmt::format("the peer is not connected to relay {}", sink.link().url().url));
}

base::Task<void> EndpointImpl::watch_relay(RelaySink* sink) {
  auto self = shared_from_this();
  auto watcher = sink->link().watch();
  // The link runs on its own thread and may have connected before this watch began.
  refresh_own_addr();
  for (;;) {
    const bool open = co_await watcher.updated();
    if (closed_) break;
    refresh_own_addr();
    if (!open) break;
  }
}

void EndpointImpl::dispatch(PacketSink& sink, std::span<const std::uint8_t> pkt,
                            const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return;
  // Held while it reads: the connection may forget itself meanwhile.
  if (auto c = table_.find({vc.dcid, vc.dcidlen}, pkt)) {
    c->read_packet({&sink, from}, pkt);
    mark_dirty(c);
    return;
  }
  if (closed_) return;
  // Any other unknown short-header packet gets a reset.
  if ((pkt[0] & 0x80) == 0) {
    send_stateless_reset(sink, pkt.size(), {vc.dcid, vc.dcidlen}, from);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;  // only a client's Initial opens one
  on_initial(sink, pkt, from, hd);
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
  if (closed_) return;
  std::vector<asio::ip::address> seen;
  for (const auto& r : relays_)
    if (auto o = r->link().observed_addr(); o && r->connected()) seen.push_back(o->address());
  const auto interfaces = interface_addresses();
  const std::uint16_t port_v4 = v4_ ? v4_->local().port() : 0;
  const std::uint16_t port_v6 = v6_ ? v6_->local().port() : 0;
  PeerAddr a{id_, {}};
  for (const auto& ip : direct::own_ip_addrs(interfaces, port_v4, port_v6, seen)) a.addrs.insert(ip);
  // The home relay: the first in the list whose link is up.
  for (const auto& r : relays_) {
    if (r->connected()) {
      a.addrs.insert(r->link().url());
      break;
    }
  }
  const bool moved = a.ip_addrs() != addr_->get().ip_addrs();
  addr_->set(std::move(a));
  if (mdns_) mdns_->refresh();
  if (moved) direct_.announce_all();
}

void EndpointImpl::network_change() {
  if (closed_) {
    endpoint_log()->debug("network change on a closed endpoint");
    return;
  }
  const auto before = addr_->get().ip_addrs();
  refresh_own_addr();
  // Unchanged addresses may still lead elsewhere now: the relayed peers are probed again anyway.
  if (addr_->get().ip_addrs() == before) direct_.announce_all();
}

EndpointStats EndpointImpl::stats() const {
  const Admission& a = places_.admission();
  return {a.half_open(), a.incoming(), table_.size(), blocked_sends_, direct_.dropped()};
}

base::Task<void> EndpointImpl::close(std::string reason) {
  auto self = shared_from_this();
  if (!closed_) {
    closed_ = true;
    for (auto& c : table_.close_all()) c->close_for_shutdown(reason);
    accept_queue_.clear();
    for (UdpSocket* s : {v4_.get(), v6_.get()})
      if (s) s->close();
    direct_.close();
    accept_changed_.notify_all();
    addr_->close();
    if (mdns_) co_await mdns_->close();
    for (auto& r : relays_) co_await r->link().close();
    co_await tasks_.shutdown();
    tasks_done_ = true;
    tasks_ended_.notify_all();
  }
  while (!tasks_done_) co_await tasks_ended_.wait();
}

}  // namespace tarvo::net::detail

// A connection's close while its packets wait for room, over a link in memory: no sockets, the
// endpoint stood in for by a host of the test's own.

#include "detail/conn_host.hpp"
#include "detail/conn_impl.hpp"
#include "detail/strand_notify.hpp"
#include "endpoint_fixture.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace tarvo::net::testing {
namespace {

namespace asio = boost::asio;
using detail::ConnImpl;
using detail::PacketPath;
using detail::SendStatus;
using detail::udp;

// Declared ahead because MemorySink points at a host, while MemoryHost holds a MemorySink.
class MemoryHost;

// One side's way out: each datagram reaches the other side's host on the strand, unless the test
// has made the sink full.
class MemorySink final : public detail::PacketSink {
 public:
  MemorySink(base::Executor strand, udp::endpoint local)
      : strand_(std::move(strand)), local_(local) {}

  // Held weakly so two hosts pointing at each other can still be freed; datagrams to a freed host
  // are dropped.
  void connect(std::weak_ptr<MemoryHost> peer) { peer_ = std::move(peer); }
  void fill() { full_ = true; }
  // Clears full_ before notifying, so waiters woken in wait_writable find room and return.
  void make_room() {
    full_ = false;
    room_.notify_all();
  }
  // Counts sends turned away while full; the test reads it to know a flush has met the full sink.
  std::size_t refused() const { return refused_; }

  SendStatus send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override;
  // Loops because a wake-up only means the flag should be looked at again; returns true once room
  // is made.
  base::Task<bool> wait_writable() override {
    while (full_) co_await room_.wait();
    co_return true;
  }
  const udp::endpoint& local() const override { return local_; }

 private:
  base::Executor strand_;
  udp::endpoint local_;
  std::weak_ptr<MemoryHost> peer_;
  bool full_ = false;
  std::size_t refused_ = 0;
  detail::StrandNotify room_;
};

// What an endpoint does for its connections, for one address and without sockets.
class MemoryHost final : public detail::ConnHost, public std::enable_shared_from_this<MemoryHost> {
 public:
  // Each host makes its own key, TLS identity and reset secret. Its places use the limits from its
  // options, and its sink is named as loopback at `port`.
  MemoryHost(base::Executor strand, std::uint16_t port)
      : strand_(strand),
        options_{SecretKey::generate(), {kAlpn}, test_transport(), std::nullopt},
        tls_(*TlsIdentity::create(options_.secret_key)),
        places_(options_.limits, nullptr),
        sink_(strand, udp::endpoint(asio::ip::address_v4::loopback(), port)),
        tasks_(strand, "a test host") {
    randombytes_buf(reset_secret_.data(), reset_secret_.size());
  }

  EndpointId id() const { return options_.secret_key.public_key(); }
  MemorySink& sink() { return sink_; }
  PacketPath path_to(const MemoryHost& peer) { return {&sink_, peer.sink_.local()}; }

  // An incoming datagram, read as the endpoint reads it: by its connection, or as a new one.
  void receive(const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
    ++received;
    ngtcp2_version_cid vc;
    // A datagram whose ids cannot be read is dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), detail::kCidLen) != 0) return;
    const PacketPath path{&sink_, from};
    // Lookup is by destination id, or by a reset token at the packet's end. On a miss, a packet
    // ngtcp2_accept takes makes a server connection, and any other is dropped.
    auto c = table_.find({vc.dcid, vc.dcidlen}, pkt);
    if (!c) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
      auto made = ConnImpl::make_server(shared_from_this(), path, hd, std::nullopt);
      if (!made) {
        ADD_FAILURE() << made.error().chain();
        return;
      }
      c = *made;
    }
    c->read_packet(path, pkt);
    // Set only once: the count of datagrams after which a connection here first shows a close
    // reason.
    if (!closed_after && c->close_reason()) closed_after = received;
    c->flush();
  }

  // The datagrams that came in, and how many had when a connection here first showed a close.
  std::size_t received = 0;
  std::size_t closed_after = 0;
  std::vector<std::shared_ptr<ConnImpl>> accepted;

  const base::Executor& strand() const override { return strand_; }
  const TransportConfig& transport() const override { return options_.transport; }
  const std::vector<std::string>& alpns() const override { return options_.alpns; }
  const EndpointLimits& limits() const override { return options_.limits; }
  TlsIdentity& tls() const override { return *tls_; }
  const std::array<std::uint8_t, 32>& reset_secret() const override { return reset_secret_; }
  detail::ConnTable<ConnImpl>& table() override { return table_; }
  detail::ConnPlaces& places() override { return places_; }
  void queue_incoming(const std::shared_ptr<ConnImpl>& c) override { accepted.push_back(c); }
  // Drops the connection from the table and from accepted, so neither keeps it.
  void forget(const ConnImpl& c) override {
    table_.forget(c);
    std::erase_if(accepted, [&](const auto& a) { return a.get() == &c; });
  }
  std::vector<std::uint8_t>& tx_scratch() override { return tx_; }
  base::TaskSet<void>& tasks() override { return tasks_; }
  void count_blocked_send() override {}
  // Both lookups return the one sink, as the host has a single address.
  detail::PacketSink* sink_for(const udp::endpoint&) const override { return &sink_; }
  detail::PacketSink* socket_for(const udp::endpoint&) const override { return &sink_; }
  bool relay_connected(const detail::PacketSink*) const override { return false; }
  TransportAddr transport_addr_of(const PacketPath& p) const override { return IpAddr(p.remote); }
  void relayed_open(const std::shared_ptr<ConnImpl>&) override {}
  void relayed_again(const EndpointId&) override {}

 private:
  base::Executor strand_;
  EndpointOptions options_;
  std::shared_ptr<TlsIdentity> tls_;
  std::array<std::uint8_t, 32> reset_secret_{};
  detail::ConnTable<ConnImpl> table_;
  detail::ConnPlaces places_;
  mutable MemorySink sink_;
  std::vector<std::uint8_t> tx_;
  base::TaskSet<void> tasks_;
};

// Splits a batch into segment-sized datagrams: 2500 bytes with segment 1200 become 1200, 1200 and
// 100. Each is posted to the strand, so the peer reads it only after send returns, in order of
// sending.
SendStatus MemorySink::send(const udp::endpoint&, std::span<const std::uint8_t> data,
                            std::size_t segment) {
  // While full nothing goes out, and would_block leaves the packets waiting for room.
  if (full_) {
    ++refused_;
    return SendStatus::would_block;
  }
  for (std::size_t off = 0; off < data.size(); off += segment) {
    std::vector<std::uint8_t> one(data.begin() + off,
                                  data.begin() + std::min(off + segment, data.size()));
    asio::post(strand_, [peer = peer_, from = local_, one = std::move(one)] {
      if (auto p = peer.lock()) p->receive(from, one);
    });
  }
  return SendStatus::sent;
}

// Waits (up to ten seconds) until `done` holds.
template <typename F>
base::Task<bool> comes_true(F done) {
  // Polls each millisecond up to 10000 times; the last check catches a condition that came true
  // during the final wait.
  for (int i = 0; i < 10000 && !done(); ++i) co_await base::sleep(std::chrono::milliseconds(1));
  co_return done();
}

TEST(ConnectionClose, MadeWhilePacketsWaitForRoomItGoesOutFirstOnceThereIsRoom) {
  base::Runtime rt{1};
  const auto strand = base::new_strand(rt.executor());
  auto body = [&]() -> base::Task<void> {
    auto a = std::make_shared<MemoryHost>(strand, 4001);
    auto b = std::make_shared<MemoryHost>(strand, 4002);
    a->sink().connect(b);
    b->sink().connect(a);
    CO_REQUIRE(client, ConnImpl::make_client(a, a->path_to(*b), b->id(), kAlpn));
    auto c = *client;
    c->flush();
    // The client has finished its handshake and the server side has queued the connection.
    if (!co_await comes_true([&] { return c->handshake_done() && !b->accepted.empty(); }))
      co_return ADD_FAILURE() << "no handshake over the link";
    auto server = b->accepted.front();

    // Bytes to send while the sink is full: they wait for room.
    a->sink().fill();
    CO_REQUIRE(s, co_await c->open_bi());
    const std::vector<std::uint8_t> bytes(1000, 7);
    CO_REQUIRE_OK(co_await c->write(*s, bytes));
    // A refused send shows that the stream's bytes are being held back by the full sink.
    if (!co_await comes_true([&] { return a->sink().refused() > 0; }))
      co_return ADD_FAILURE() << "nothing waited for room";

    // The close is made while those packets still wait.
    c->close_app(7, "done here");
    // b's count so far: the next datagram to reach it should carry the close.
    const std::size_t before = b->received;
    a->sink().make_room();
    if (!co_await comes_true([&] { return server->close_reason().has_value(); }))
      co_return ADD_FAILURE() << "the peer never heard of the close";
    const CloseReason r = *server->close_reason();
    EXPECT_EQ(r.kind, CloseReason::Kind::application);
    EXPECT_TRUE(r.by_peer);
    EXPECT_EQ(r.code, 7u);
    EXPECT_EQ(r.reason, "done here");
    // closed_after equal to before + 1 means the very first datagram after room was made carried
    // the close.
    EXPECT_EQ(b->closed_after, before + 1) << "the close went first, in the waiting packets' place";

    // Both ends are closed and each host's tasks awaited before the hosts, strand and runtime go
    // away.
    c->close_for_shutdown("test over");
    server->close_for_shutdown("test over");
    co_await a->tasks().shutdown();
    co_await b->tasks().shutdown();
  };
  // get() blocks the test thread until the body ends on the strand, and rethrows anything it
  // threw.
  asio::co_spawn(strand, body(), asio::use_future).get();
}

}  // namespace
}  // namespace tarvo::net::testing

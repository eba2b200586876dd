/*
 * Runs connections between two endpoints on loopback from start to finish. The tests cover the
 * handshake identities, echo and bulk transfers, acknowledgement watching, many streams at once
 * under a peer's stream limit, close codes, stream reset and stop, endpoint shutdown, and sends
 * that must wait on a full socket buffer. Most tests take a dialled and an accepted Connection
 * from the fixture's connect() and drive a coroutine with rt.block_on. In that coroutine,
 * CO_REQUIRE records a failure and returns early. The helpers read_to_end, stream_with_one_byte
 * and echo_streams are shared by several tests.
 */
#include "endpoint_fixture.hpp"

#include "tarvo/base/async/join.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"

#include <gmock/gmock.h>
#include <sodium.h>

#include "tarvo/base/async/task_set.hpp"

#include <array>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace tarvo::net::testing {
namespace {

using base::Task;
using namespace std::chrono_literals;

// Each side learns the other's endpoint id from the handshake. The dialler has exactly one path,
// the selected one, and it leads to b's IPv4 loopback address, since loopback_addr only ever adds
// IPv4 addresses.
TEST_F(TwoEndpoints, HandshakeAuthenticatesBothSides) {
  auto [out, in] = connect();
  EXPECT_EQ(out.remote_id(), b.id());
  EXPECT_EQ(in.remote_id(), a.id());
  EXPECT_EQ(out.alpn(), kAlpn);
  EXPECT_EQ(in.alpn(), kAlpn);
  auto paths = out.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].selected);
  EXPECT_EQ(std::get<IpAddr>(paths[0].remote), *loopback_addr(b).ip_addrs().begin());
}

TEST_F(TwoEndpoints, EchoOverOneStream) {
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(s, co_await out.open_bi());
    const std::vector<std::uint8_t> msg = {1, 2, 3, 4, 5};
    CO_REQUIRE_OK(co_await s->first.write_all(msg));
    // Finishing is what lets the acceptor's read_some below return 0 once the five bytes are
    // consumed.
    CO_REQUIRE_OK(co_await s->first.finish());

    CO_REQUIRE(r, co_await in.accept_bi());
    std::vector<std::uint8_t> got(5);
    CO_REQUIRE_OK(co_await r->second.read_exact(got));
    EXPECT_EQ(got, msg);
    std::array<std::uint8_t, 4> more{};
    CO_REQUIRE(n, co_await r->second.read_some(more));
    EXPECT_EQ(*n, 0u);  // end of stream
    CO_REQUIRE_OK(co_await r->first.write_all(got));
    CO_REQUIRE_OK(co_await r->first.finish());

    // Six bytes are asked for where the peer sent five and then finished, so read_exact fails and
    // its error says how far it got.
    std::vector<std::uint8_t> back(6);
    auto e = co_await s->second.read_exact(back);
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_EQ(e.error().message(), "stream ended after 5 of 6 bytes");
    }
  }());
}

}  // namespace
}  // namespace tarvo::net::testing

namespace tarvo::net::testing {
namespace {

using base::Task;
using namespace std::chrono_literals;

// Unkeyed libsodium generichash with a 32-byte output, so two large buffers are compared by their
// hashes.
std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

// Everything left on the stream, read at most `chunk` bytes at a time.
Task<base::Result<std::vector<std::uint8_t>>> read_to_end(RecvStream& r, std::size_t chunk) {
  // One buffer of `chunk` bytes is reused for every read, and only the n bytes a read returns are
  // appended. A zero-byte read means end of stream and returns what was gathered. Any error is
  // returned as it is, and the partial data is dropped.
  std::vector<std::uint8_t> got, buf(chunk);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A stream opened on `out` with one byte written, as `in` accepted it.
Task<base::Result<std::pair<BiStream, BiStream>>> stream_with_one_byte(Connection& out, Connection& in) {
  // The byte is written before in.accept_bi is awaited. In the returned pair, the dialler's stream
  // comes first and the acceptor's second.
  auto s = co_await out.open_bi();
  if (!s) co_return s.error();
  const std::vector<std::uint8_t> one = {9};
  TARVO_CO_CHECK(co_await s->first.write_all(one));
  auto r = co_await in.accept_bi();
  if (!r) co_return r.error();
  co_return std::pair{std::move(*s), std::move(*r)};
}

// The address is b's real one, but the id is a fresh key, so the dial must fail even though b
// answers.
TEST_F(TwoEndpoints, DialerRefusesAPeerWithAnotherKey) {
  PeerAddr wrong = loopback_addr(b);
  wrong.id = SecretKey::generate().public_key();
  auto r = rt.block_on(a.dial(wrong, kAlpn));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("peer key mismatch"));
}

TEST_F(TwoEndpoints, LargeTransferArrivesIntact) {
  // Larger than every window, so flow control has to open them again and again.
  const auto data = pattern(48 * 1024 * 1024, 1);
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(s, co_await out.open_bi());
    auto writer = [](SendStream w, std::span<const std::uint8_t> d) -> Task<base::Result<void>> {
      // Writes 1 MiB slices. The min cuts the last slice to what remains; 48 MiB divides evenly,
      // so here every slice is full.
      for (std::size_t off = 0; off < d.size(); off += 1 << 20) {
        auto r = co_await w.write_all(d.subspan(off, std::min<std::size_t>(1 << 20, d.size() - off)));
        if (!r) co_return r;
      }
      co_return co_await w.finish();
    };
    // The writer runs as its own task, so the reads below drain the stream while it writes. A
    // write failure is reported from inside that task, with its error chain.
    base::spawn(co_await boost::asio::this_coro::executor, [](auto task) -> Task<void> {
      auto r = co_await std::move(task);
      EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    }(writer(std::move(s->first), data)));

    CO_REQUIRE(r, co_await in.accept_bi());
    CO_REQUIRE(got, co_await read_to_end(r->second, 300 * 1000));  // not a divisor of anything above
    EXPECT_EQ(got->size(), data.size());
    EXPECT_EQ(digest(*got), digest(data));
  }());
}

// The watch hears the acknowledged offset grow to what was written and never beyond it; bytes the
// peer's window holds back are not acknowledged, so the watch stays behind the writes until read.
TEST_F(TwoEndpoints, TheAcknowledgedOffsetFollowsWhatThePeerReceived) {
  // 6 MiB is more than the 4 MiB stream receive window that test_transport sets.
  const auto data = pattern(6 * 1024 * 1024, 3);
  auto [out, in] = connect();
  // The watch callback appends offsets while the test body reads them, so both go through the
  // mutex. The shared_ptr keeps Seen alive for the callback, which holds its own copy.
  struct Seen {
    std::mutex mutex;
    std::vector<std::uint64_t> offsets;
    std::uint64_t last() {
      std::lock_guard lock(mutex);
      // 0 stands for "nothing acknowledged yet", which the first waiting loop treats as a reason
      // to keep polling.
      return offsets.empty() ? 0 : offsets.back();
    }
  };
  auto seen = std::make_shared<Seen>();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(s, co_await out.open_bi());
    s->first.watch_acknowledged([seen](std::uint64_t offset) {
      std::lock_guard lock(seen->mutex);
      seen->offsets.push_back(offset);
    });
    // More than the peer's stream window (4 MiB here): the rest waits for the reader.
    base::spawn(co_await boost::asio::this_coro::executor, [](SendStream w, std::span<const std::uint8_t> d) -> Task<void> {
      EXPECT_TRUE(co_await w.write_all(d));
      EXPECT_TRUE(co_await w.finish());
    }(std::move(s->first), data));
    CO_REQUIRE(r, co_await in.accept_bi());
    // Polls every 5 ms for up to 20 s until the first acknowledgement arrives.
    for (auto until = base::Clock::now() + 20s; seen->last() == 0 && base::Clock::now() < until;)
      co_await base::sleep(5ms);
    EXPECT_GT(seen->last(), 0u);
    // Before anything has been read, acknowledgements cannot pass the 4 MiB window.
    EXPECT_LE(seen->last(), 4u * 1024 * 1024);
    CO_REQUIRE(got, co_await read_to_end(r->second, 1 << 20));
    EXPECT_EQ(got->size(), data.size());
    // After draining, waits up to 20 s for the acknowledged offset to reach the whole 6,291,456
    // bytes.
    for (auto until = base::Clock::now() + 20s; seen->last() < data.size() && base::Clock::now() < until;)
      co_await base::sleep(5ms);
  }());
  std::lock_guard lock(seen->mutex);
  ASSERT_FALSE(seen->offsets.empty());
  // Checked after block_on returns: offsets never go down and end exactly at the length written.
  EXPECT_TRUE(std::ranges::is_sorted(seen->offsets));
  EXPECT_EQ(seen->offsets.back(), data.size());
}

// Opens `count` streams at once on `out`; `in` echoes each; every stream must come back intact.
void echo_streams(base::Runtime& rt, Connection out, Connection in, int count) {
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The acceptor task loops until accept_bi fails. For each stream it spawns an echo that copies
    // back up to 4096 bytes at a time, then finishes its side once the read returns 0.
    base::spawn(ex, [](Connection c) -> Task<void> {
      for (;;) {
        auto s = co_await c.accept_bi();
        if (!s) co_return;
        base::spawn(co_await boost::asio::this_coro::executor,
                    [](BiStream st) -> Task<void> {
                      std::vector<std::uint8_t> buf(4096);
                      for (;;) {
                        auto n = co_await st.second.read_some(buf);
                        // An error or end of stream both end the echo. A failed write returns
                        // without finishing.
                        if (!n || *n == 0) break;
                        if (!co_await st.first.write_all({buf.data(), *n})) co_return;
                      }
                      (void)co_await st.first.finish();
                    }(std::move(*s)));
      }
    }(in));

    // Each of the `count` tasks opens its own stream and sends a message of 10,000 + n bytes
    // seeded by n. For n = 3 that is 10,003 bytes from seed 3, so streams differ in both length
    // and content.
    base::TaskSet<base::Result<void>> set(ex);
    for (int i = 0; i < count; ++i) {
      set.spawn([](Connection c, int n) -> Task<base::Result<void>> {
        auto s = co_await c.open_bi();
        if (!s) co_return s.error();
        const auto msg = pattern(10'000 + static_cast<std::size_t>(n), static_cast<std::uint8_t>(n));
        TARVO_CO_CHECK(co_await s->first.write_all(msg));
        TARVO_CO_CHECK(co_await s->first.finish());
        std::vector<std::uint8_t> back(msg.size());
        TARVO_CO_CHECK(co_await s->second.read_exact(back));
        if (back != msg) co_return base::Error::msg("stream {} came back changed", n);
        co_return base::Ok{};
      }(out, i));
    }
    int done = 0;
    // join_next yields each result until the set is empty. `done` proves that every one of the
    // `count` tasks finished.
    while (auto r = co_await set.join_next()) {
      EXPECT_TRUE(*r) << (*r ? "" : r->error().chain());
      ++done;
    }
    EXPECT_EQ(done, count);
  }());
}

TEST_F(TwoEndpoints, ManyConcurrentStreams) {
  auto [out, in] = connect();
  echo_streams(rt, out, in, 200);
}

TEST(StreamLimit, OpenWaitsForThePeersStreamLimit) {
  base::Runtime rt{2};
  auto t = test_transport();
  // Only b, the accepting side, caps concurrent bidirectional streams at 4; a keeps the fixture's
  // 256.
  t.max_concurrent_bidi_streams = 4;
  auto a = bind_endpoint(rt);
  auto b = bind_endpoint(rt, t);
  auto out = rt.block_on(a.dial(loopback_addr(b), kAlpn));
  ASSERT_TRUE(out) << out.error().chain();
  auto in = rt.block_on(b.accept());
  ASSERT_TRUE(in);
  // Five times the limit: later streams open as earlier ones close.
  echo_streams(rt, *out, *rt.block_on(in->complete()), 20);
  rt.block_on(a.close());
  rt.block_on(b.close());
}

TEST_F(TwoEndpoints, CloseCodeAndReasonReachThePeer) {
  struct Case {
    bool by_dialler;
    std::uint64_t code;
    std::string reason;
  };
  // Two cases close from the dialler with different codes, and one closes from the acceptor.
  for (const Case& c : {Case{true, 0, "done"}, Case{true, 3, "retry"}, Case{false, 1, "cancelled"}}) {
    SCOPED_TRACE(c.reason);
    auto [out, in] = connect();
    Connection& closer = c.by_dialler ? out : in;
    Connection& other = c.by_dialler ? in : out;
    closer.close(c.code, c.reason);
    const CloseReason seen = rt.block_on(other.closed());
    // The side that did not close sees an application close by its peer, with the same code and
    // reason.
    EXPECT_EQ(seen, (CloseReason{CloseReason::Kind::application, true, c.code, c.reason}));
    // For example, code 3 with "retry" reads "closed by peer with code 3: retry".
    EXPECT_EQ(seen.to_string(), fmt::format("closed by peer with code {}: {}", c.code, c.reason));
    ASSERT_TRUE(other.close_reason());
    EXPECT_EQ(other.close_reason()->code, c.code);
    // The closer's own close reason keeps the code but is not marked as coming from the peer.
    const CloseReason own = rt.block_on(closer.closed());
    EXPECT_FALSE(own.by_peer);
    EXPECT_EQ(own.code, c.code);
    // A stream operation after the close reports the reason.
    auto s = rt.block_on(other.open_bi());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), seen.to_string());
  }
}

TEST_F(TwoEndpoints, ReadExactTellsEndOfStreamFromResetAndClose) {
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(st, co_await stream_with_one_byte(out, in));
    auto& [s, r] = *st;
    std::array<std::uint8_t, 8> buf{};
    // A read that waits gives way to a race it loses, and the stream stays usable.
    auto pending = r.second.read_exact(buf);
    // Only one byte is there, so read_exact for 8 bytes keeps waiting and the 30 ms sleep wins,
    // giving index 1. The reset with code 7 then shows on the next read_exact.
    auto first = co_await base::race(std::move(pending), base::sleep(std::chrono::milliseconds(30)));
    EXPECT_EQ(first.index(), 1u);
    s.first.reset(7);
    auto e = co_await r.second.read_exact(buf);
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_EQ(e.error().message(), "stream reset by peer with code 7");
    }
  }());
}

// A waiting read takes arriving bytes straight into its buffer; once it lost a race, bytes that
// arrive later wait for the next read instead of landing in the old buffer.
TEST_F(TwoEndpoints, AReadThatLostARaceLeavesNoRoomBehind) {
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(st, co_await stream_with_one_byte(out, in));
    auto& [s, r] = *st;
    std::array<std::uint8_t, 1> first{};
    // Consumes the single byte, so the stream holds nothing when the 64 KiB read starts waiting.
    CO_REQUIRE_OK(co_await r.second.read_exact(first));

    std::vector<std::uint8_t> stale(64 * 1024);
    auto pending = r.second.read_some(stale);
    auto raced = co_await base::race(std::move(pending), base::sleep(std::chrono::milliseconds(30)));
    EXPECT_EQ(raced.index(), 1u);

    const auto msg = pattern(200'000, 3);
    CO_REQUIRE_OK(co_await s.first.write_all(msg));
    CO_REQUIRE_OK(co_await s.first.finish());
    // Reads 200,000 bytes in pieces of at most 70,000. Any byte that had gone into `stale` would
    // be missing, and got would differ from msg.
    CO_REQUIRE(got, co_await read_to_end(r.second, 70'000));
    EXPECT_EQ(*got, msg);
  }());
}

}  // namespace
}  // namespace tarvo::net::testing

namespace tarvo::net::testing {
namespace {

using base::Task;

TEST_F(TwoEndpoints, StoppingAStreamEndsTheReadWaitingOnIt) {
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(s, co_await out.open_bi());
    const std::vector<std::uint8_t> one = {1};
    CO_REQUIRE_OK(co_await s->first.write_all(one));
    CO_REQUIRE(r, co_await in.accept_bi());
    std::array<std::uint8_t, 8> got{};
    auto first = co_await r->second.read_some(got);
    EXPECT_TRUE(first);
    // The sender says no more; the read that waits for it ends once the stream is stopped here,
    // and so does every read after it.
    auto stopping = [&]() -> Task<bool> {
      r->second.stop(7);
      co_return true;
    };
    // join runs the bounded read alongside stopping(), which calls stop(7) on this receive side;
    // the 20 s sleep only caps the wait. ended is the race result: index 0 means the read ended
    // before the sleep.
    auto waiting = r->second.read_some(got);
    auto bounded = base::race(std::move(waiting), base::sleep(std::chrono::seconds(20)));
    auto both = base::join(std::move(bounded), stopping());
    auto ended = std::get<0>(co_await std::move(both));
    EXPECT_EQ(ended.index(), 0u);
    if (ended.index() != 0) co_return;
    EXPECT_FALSE(std::get<0>(ended));
    if (std::get<0>(ended)) co_return;
    EXPECT_EQ(std::get<0>(ended).error().message(), "stream stopped");
    auto again = co_await r->second.read_some(got);
    EXPECT_FALSE(again);
  }());
}

TEST_F(TwoEndpoints, PeerStoppingAStreamEndsItsWritesNotTheConnection) {
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(s, co_await out.open_bi());
    const std::vector<std::uint8_t> one = {1};
    CO_REQUIRE_OK(co_await s->first.write_all(one));
    CO_REQUIRE(r, co_await in.accept_bi());
    // Stops the receive side on the acceptor; the dialler's writes only fail once the peer's stop
    // reaches it.
    r->second.stop(5);
    // Writes go on until the peer's STOP_SENDING arrives, then fail with its code.
    const auto piece = pattern(64 * 1024, 3);
    base::Result<void> w = base::Ok{};
    // Writes 64 KiB pieces until one fails. The bound of 100,000 pieces is 6,553,600,000 bytes.
    for (int i = 0; i < 100'000 && w; ++i) w = co_await s->first.write_all(piece);
    EXPECT_FALSE(w);
    if (w) co_return;
    EXPECT_EQ(w.error().message(), "stream stopped by peer");
    auto f = co_await s->first.finish();
    EXPECT_FALSE(f);
    if (f) co_return;
    EXPECT_EQ(f.error().message(), "stream stopped by peer");
    // Other streams of the connection carry on.
    CO_REQUIRE(s2, co_await out.open_bi());
    CO_REQUIRE_OK(co_await s2->first.write_all(one));
    CO_REQUIRE(r2, co_await in.accept_bi());
    std::array<std::uint8_t, 1> got{};
    CO_REQUIRE_OK(co_await r2->second.read_exact(got));
    EXPECT_EQ(got[0], 1);
  }());
}

TEST_F(TwoEndpoints, ClosingAnEndpointEndsALiveTransferOnBothSides) {
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(s, co_await out.open_bi());
    const auto piece = pattern(1 << 20, 4);
    // 1 MiB is written and only 64 KiB is read, so data is still pending when b closes.
    CO_REQUIRE_OK(co_await s->first.write_all(piece));
    CO_REQUIRE(r, co_await in.accept_bi());
    std::vector<std::uint8_t> some(64 * 1024);
    CO_REQUIRE_OK(co_await r->second.read_exact(some));

    co_await b.close("going away");  // returns once b's tasks have ended
    // Asks for 8 MiB, more than was ever sent, so this read can only end with an error.
    std::vector<std::uint8_t> rest(8 << 20);
    auto read = co_await r->second.read_exact(rest);
    EXPECT_FALSE(read);
    if (read) co_return;
    EXPECT_EQ(read.error().message(), "endpoint closed");
    // The accepting side records endpoint_closed, while the dialler sees an application close by
    // its peer: code 0, with the text passed to close.
    EXPECT_EQ(in.close_reason()->kind, CloseReason::Kind::endpoint_closed);

    const CloseReason seen = co_await out.closed();
    EXPECT_EQ(seen, (CloseReason{CloseReason::Kind::application, true, 0, "going away"}));
    auto write = co_await s->first.write_all(piece);
    EXPECT_FALSE(write);
    if (write) co_return;
    EXPECT_EQ(write.error().message(), "closed by peer with code 0: going away");
    // After close, b neither accepts nor dials.
    EXPECT_FALSE(co_await b.accept());
    auto dial = co_await b.dial(loopback_addr(a), kAlpn);
    EXPECT_FALSE(dial);
    if (dial) co_return;
    EXPECT_EQ(dial.error().message(), "endpoint closed");
  }());
}

// The descriptor of the endpoint's IPv4 socket, found by its port.
int socket_of(const Endpoint& e) {
  // Tries descriptors 0 to 4095 with getsockname, and non-sockets fail that call and are passed
  // over. The first IPv4 socket whose local port equals the endpoint's loopback port is returned,
  // or -1 if none matches.
  const auto port = loopback_addr(e).ip_addrs().front().port();
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == port)
      return fd;
  }
  return -1;
}

// On loopback a datagram leaves the sender's buffer at once; in a network namespace of its own
// whose loopback is slowed by a token bucket, the queued datagrams fill a small send buffer.
TEST(FullSocketBuffer, ASendWaitsForRoomAndLosesNothing) {
  const auto data = pattern(8 * 1024 * 1024, 9);
  std::string skipped;
  std::thread in_own_namespace([&] {
    // A network namespace is per thread; sockets made here stay in it.
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 200mbit burst 64kb limit 1mb") != 0) {
      // The skip is recorded here and applied on the test's own thread after join.
      skipped = "no network namespace of our own here";
      return;
    }
    base::Runtime rt{2};
    auto a = bind_endpoint(rt);
    auto b = bind_endpoint(rt);
    const int fd = socket_of(a);
    ASSERT_GE(fd, 0);
    const int tiny = 1;  // the smallest the system allows
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
    rt.block_on([&]() -> Task<void> {
      CO_REQUIRE(out, co_await a.dial(loopback_addr(b), kAlpn));
      CO_REQUIRE(s, co_await out->open_bi());
      auto writer = [](SendStream w, std::span<const std::uint8_t> d) -> Task<base::Result<void>> {
        TARVO_CO_CHECK(co_await w.write_all(d));
        co_return co_await w.finish();
      };
      // The writer runs in a TaskSet, so the reader can drain while the 8 MiB is sent through the
      // tiny buffer.
      base::TaskSet<base::Result<void>> writing(co_await boost::asio::this_coro::executor);
      writing.spawn(writer(std::move(s->first), data));
      auto incoming = co_await b.accept();
      if (!incoming) co_return ADD_FAILURE() << "no incoming connection";
      CO_REQUIRE(in, co_await incoming->complete());
      CO_REQUIRE(r, co_await in->accept_bi());
      std::vector<std::uint8_t> got(data.size());
      CO_REQUIRE_OK(co_await r->second.read_exact(got));
      // == inside EXPECT_TRUE, so a mismatch does not print the buffers.
      EXPECT_TRUE(got == data);
      auto written = co_await writing.join_next();
      EXPECT_TRUE(written && *written);
    }());
    // A positive count shows that at least one send had to wait for room in the socket buffer.
    EXPECT_GT(rt.block_on(a.stats()).blocked_sends, 0u);
    rt.block_on(a.close());
    rt.block_on(b.close());
  });
  in_own_namespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace tarvo::net::testing

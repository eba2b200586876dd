/*
 * start checks the service name, opens the multicast socket and spawns two tasks. receive_loop
 * first joins interfaces and announces, then reads datagrams; announce_again repeats the
 * announcement a second later. A query for this id is answered on the interface it came in on, at
 * most once per kMinAnswerGap. Each response is offered to every pending lookup, whose coroutine
 * wakes when its answers grow. close sends a zero-TTL announcement, sets closed_, wakes the
 * lookups and shuts down the tasks.
 */
#include "mdns/discovery.hpp"

#include "mdns/records.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace tarvo::net::mdns {
namespace {

auto& mdns_log() {
  static auto l = base::logger("tarvo_net::mdns");
  return l;
}

// On any one interface, a query that arrives within 200 ms of the last answer there goes
// unanswered.
constexpr auto kMinAnswerGap = std::chrono::milliseconds(200);
// A lookup asks again after these times, in case a datagram was lost.
constexpr std::chrono::milliseconds kRetries[] = {std::chrono::milliseconds(300), std::chrono::milliseconds(700)};

void send_message(MulticastSocket& s, unsigned interface, const Message& m) {
  auto bytes = encode(m);
  // An encode failure is only logged; callers never learn that the message was dropped.
  if (!bytes) {
    mdns_log()->warn("multicast DNS message not sent: {:#}", bytes.error());
    return;
  }
  s.send(interface, *bytes);
}

}  // namespace

Discovery::Discovery(Private, const base::Executor& strand, std::string service, EndpointId id,
                     std::uint16_t port_v4, std::uint16_t port_v6, std::unique_ptr<MulticastSocket> socket)
    : strand_(strand),
      service_(std::move(service)),
      id_(id),
      port_v4_(port_v4),
      port_v6_(port_v6),
      socket_(std::move(socket)),
      tasks_(strand, "local discovery") {}

base::Result<std::shared_ptr<Discovery>> Discovery::start(const base::Executor& strand, std::string service,
                                                          EndpointId id, std::uint16_t port_v4,
                                                          std::uint16_t port_v6) {
  TARVO_CHECK(check_service(service));
  TARVO_TRY(socket, MulticastSocket::open(strand));
  auto d = std::make_shared<Discovery>(Private{}, strand, std::move(service), id, port_v4, port_v6,
                                       std::move(socket));
  d->tasks_.spawn(d->receive_loop());
  d->tasks_.spawn(d->announce_again());
  return d;
}

void Discovery::refresh() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->refresh_now(); });
}

void Discovery::refresh_now() {
  if (closed_) return;
  std::vector<Interface> kept;
  for (auto& i : multicast_interfaces()) {
    // An interface whose join fails is left out of kept. receive_loop then drops its datagrams,
    // and no announcement goes there.
    if (auto joined = socket_->join(i.index); !joined) {
      mdns_log()->debug("interface {} left out: {:#}", i.name, joined.error());
      continue;
    }
    const auto before = std::find_if(interfaces_.begin(), interfaces_.end(),
                                     [&](const Interface& b) { return b.index == i.index; });
    // Only interfaces that are new, or whose name or addresses changed, are announced on;
    // unchanged ones stay quiet.
    if (before == interfaces_.end() || *before != i) announce_on(i, kRecordTtl);
    kept.push_back(std::move(i));
  }
  // Interfaces that have disappeared are simply dropped, and no goodbye is sent on them.
  interfaces_ = std::move(kept);
}

base::Task<void> Discovery::announce_again() {
  auto self = shared_from_this();
  auto wait = base::sleep(std::chrono::seconds(1));
  co_await std::move(wait);
  // By now receive_loop has run refresh_now, so this repeats the first announcement on the
  // interfaces joined since.
  for (const auto& i : interfaces_) announce_on(i, kRecordTtl);
}

void Discovery::announce_on(const Interface& i, std::uint32_t ttl) {
  Message m;
  m.flags = Message::kResponse | Message::kAuthoritative;
  m.answers = presence_records(service_, {id_, port_v4_, port_v6_, i.addresses}, ttl);
  if (m.answers.empty()) return;
  send_message(*socket_, i.index, m);
}

void Discovery::send_query(const EndpointId& id) {
  const Message q = query_for(service_, id);
  for (const auto& i : interfaces_) send_message(*socket_, i.index, q);
}

base::Task<void> Discovery::receive_loop() {
  auto self = shared_from_this();
  // The first join and announcement happen here, at the start of the task that start spawned.
  refresh_now();
  while (!closed_) {
    auto readable = co_await socket_->wait_readable();
    if (!readable || closed_) break;
    // At most 64 datagrams are read per wake; then the post below yields the strand, so a burst
    // cannot hold it.
    for (int n = 0; n < 64 && !closed_; ++n) {
      auto in = socket_->try_recv();
      if (!in) break;
      // Datagrams from an interface this endpoint does not run on are not for it.
      if (std::none_of(interfaces_.begin(), interfaces_.end(),
                       [&](const Interface& i) { return i.index == in->interface; }))
        continue;
      auto m = decode(in->data);
      if (!m) {
        mdns_log()->trace("multicast DNS datagram from {} dropped: {:#}", in->from.address().to_string(), m.error());
        continue;
      }
      on_message(*m, in->interface, in->from.address());
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
}

void Discovery::on_message(const Message& m, unsigned interface,
                           const boost::asio::ip::address& from) {
  if (!m.is_response()) {
    // Queries for another service or another id are ignored.
    if (!asks_for(m, service_, id_)) return;
    const auto now = std::chrono::steady_clock::now();
    // operator[] starts an unseen interface at the clock's epoch, so its first query normally
    // passes the gap test.
    auto& last = last_answer_[interface];
    if (now - last < kMinAnswerGap) return;
    last = now;
    const auto i = std::find_if(interfaces_.begin(), interfaces_.end(),
                                [&](const Interface& x) { return x.index == interface; });
    if (i != interfaces_.end()) announce_on(*i, kRecordTtl);
    return;
  }
  // addresses_in picks out only the addresses for each lookup's own id. A lookup is woken only
  // when add actually took something new.
  for (auto& p : pending_)
    if (p->answers.add(from, addresses_in(m, service_, p->id))) p->changed.notify_all();
}

base::Task<std::vector<IpAddr>> Discovery::lookup(EndpointId id, std::chrono::milliseconds wait) {
  auto self = shared_from_this();
  if (closed_) co_return std::vector<IpAddr>{};
  auto pending = std::make_shared<Pending>();
  pending->id = id;
  pending_.push_back(pending);
  // Forget removes the Pending on every exit, including when the coroutine is destroyed while
  // suspended. self keeps the raw pointer valid.
  struct Forget {
    Discovery* d;
    const Pending* p;
    ~Forget() {
      std::erase_if(d->pending_, [&](const auto& x) { return x.get() == p; });
    }
  } forget{this, pending.get()};

  const auto start = base::Clock::now();
  auto deadline = start + wait;
  bool answered = false;
  std::size_t retry = 0;
  send_query(id);
  while (!closed_) {
    const auto now = base::Clock::now();
    if (!answered && !pending->answers.empty()) {
      answered = true;
      // After the first answer, the lookup listens kMoreAnswersWait longer, but never past the
      // original deadline. For example, with a 1500 ms wait and an answer at 100 ms, it stops at
      // 350 ms.
      deadline = std::min(deadline, now + kMoreAnswersWait);
    }
    if (now >= deadline) break;
    auto next = deadline;
    // Until something answers, the sleep also ends at the next retry time, counted from start: 300
    // ms, then 700 ms.
    if (!answered && retry < std::size(kRetries)) next = std::min(next, start + kRetries[retry]);
    auto changed = pending->changed.wait();
    auto timer = base::sleep(next - now);
    auto raced = co_await base::race(std::move(changed), std::move(timer));
    // Only a timer win leads to a resend. A wake from changed just loops back to re-check the
    // answers and closed_.
    if (raced.index() == 1 && !answered && base::Clock::now() < deadline && retry < std::size(kRetries)) {
      ++retry;
      send_query(id);
    }
  }
  // The lookup returns whatever arrived, even when close ended the wait early.
  co_return pending->answers.in_turn();
}

base::Task<void> Discovery::close() {
  auto self = shared_from_this();
  if (closed_) co_return;
  // TTL 0 is the goodbye. It is sent while the socket is still open, before closed_ is set and the
  // socket is closed.
  for (const auto& i : interfaces_) announce_on(i, 0);
  closed_ = true;
  // Each waiting lookup wakes, sees closed_, and returns what it has.
  for (auto& p : pending_) p->changed.notify_all();
  socket_->close();
  co_await tasks_.shutdown();
}

}  // namespace tarvo::net::mdns

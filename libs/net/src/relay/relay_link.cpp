/*
 * Keeps one connection to a relay server alive. start spawns Impl::run, which loops over a
 * LinkSession: the queue opens when the server welcomes the link, is cleared and closed when the
 * session ends, and a doubling backoff passes before the next try. Senders push into the
 * DatagramQueue, received datagrams come through the inbound channel, and each status change goes
 * through update, which bumps a version that RelayLinkWatcher compares to know when to wake. close
 * and the destructor both cancel the stop token and close the queue.
 */
#include "tarvo/net/relay/relay_link.hpp"

#include "relay/relay_session.hpp"
#include "tarvo/net/relay/relay_url.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/waiters.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace tarvo::net {

using base::Error;
using base::Result;
using base::Task;

struct RelayLink::Impl {
  Impl(base::Executor e, RelayLinkOptions o)
      : ex(std::move(e)), options(std::move(o)), queue(options.send_queue_bytes), tasks(ex, "a relay link") {
    // The channel holds at most receive_capacity inbound datagrams.
    auto [tx, rx] = base::make_channel<RelayInbound>(options.receive_capacity);
    inbound_tx = std::move(tx);
    inbound_rx = std::move(rx);
  }

  base::Executor ex;
  RelayLinkOptions options;
  RelayUrl url;
  SecretKey key;
  relay::DatagramQueue queue;
  base::Sender<RelayInbound> inbound_tx;
  base::Receiver<RelayInbound> inbound_rx;
  base::CancellationToken stop;

  mutable std::mutex mutex;  // guards the status and its watchers
  RelayLinkStatus status;
  // version rises with each status change, so a watcher can tell whether it has seen the latest.
  std::uint64_t version = 0;
  bool started = false;
  base::detail::Waiters watchers;

  base::TaskSet<void> tasks;  // last: aborted first when the link goes

  // Ends the link's tasks: the writer waits on the queue, so it is woken too.
  void stop_all() {
    stop.cancel();
    queue.clear(true);
    queue.wake();
  }

  template <typename F>
  void update(F change) {
    std::lock_guard lock(mutex);
    // The change and the version bump happen under one lock, so a watcher never sees one without
    // the other.
    change(status);
    ++version;
    watchers.wake_all();
  }

  Task<void> run(std::shared_ptr<Impl> self);
};

namespace {

auto relay_log() { return base::logger("tarvo_net::relay"); }

}  // namespace

// self holds the Impl for as long as this coroutine runs.
Task<void> RelayLink::Impl::run(std::shared_ptr<Impl> self) {
  auto backoff = options.first_backoff;
  relay::LinkSession session(relay::LinkSession::Params{
      url.url, key, options.connect_timeout, options.ca_file, &queue, &inbound_tx, &stop});
  while (!stop.is_cancelled()) {
    update([](RelayLinkStatus& s) { s.state = RelayLinkState::connecting; });
    bool authenticated = false;
    auto on_welcome = [&](const boost::asio::ip::tcp::endpoint& observed) {
      authenticated = true;
      // The queue opens only once the server has accepted the link; until then pushes are refused.
      queue.reopen();
      update([&](RelayLinkStatus& s) {
        s.state = RelayLinkState::connected;
        s.observed_addr = observed;
        ++s.sessions;
      });
      relay_log()->debug("relay {}: connected, seen as {}:{}", url.url, observed.address().to_string(),
                   observed.port());
    };
    auto end = co_await session.run(on_welcome);
    // Whatever was queued for the lost session is dropped, and the queue stays closed until the
    // next welcome.
    queue.clear(true);
    if (stop.is_cancelled()) break;
    relay_log()->debug("relay {}: {:#}", url.url, end);
    update([&](RelayLinkStatus& s) {
      s.state = RelayLinkState::waiting;
      s.observed_addr.reset();
      s.last_error = end.chain();
    });
    // A session that reached the welcome resets the backoff; with a first backoff of 1 s and a
    // maximum of 8 s, failed tries wait 1, 2, 4, 8, 8 s.
    if (authenticated) backoff = options.first_backoff;
    auto r = co_await base::race(base::sleep(backoff), stop.cancelled());
    // Index 1 means the stop token finished before the sleep.
    if (r.index() == 1) break;
    backoff = std::min(backoff * 2, options.max_backoff);
  }
  (void)self;
}

base::Executor relay_io_executor() {
  // Never destroyed, like the blocking pool: a link still closing at exit must find it.
  struct Thread {
    // One thread runs the io_context, and the work guard keeps run from returning while idle.
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] {
      ::pthread_setname_np(::pthread_self(), "tarvo-relay-io");
      io.run();
    }};
  };
  // Made once, on the first call, and never deleted.
  static auto* t = new Thread;
  return t->io.get_executor();
}

RelayLink::RelayLink(base::Executor ex, RelayLinkOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {
  // The queue starts closed, so send refuses datagrams until the first welcome.
  impl_->queue.clear(true);
}

RelayLink::~RelayLink() {
  impl_->stop_all();
  impl_->tasks.abort_all();
}

Result<void> RelayLink::start(RelayUrl url, SecretKey key) {
  // The URL is checked before the link is marked started, so a bad URL leaves start callable
  // again.
  TARVO_CHECK(context(relay::parse_relay_url(url.url), "relay link"));
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return Error("relay link already started");
    impl_->started = true;
  }
  impl_->url = std::move(url);
  impl_->key = std::move(key);
  // url and key are set before the task that reads them is spawned.
  impl_->tasks.spawn(impl_->run(impl_));
  return base::Ok{};
}

std::size_t RelayLink::send(const EndpointId& to,
                            std::span<const std::span<const std::uint8_t>> datagrams) {
  std::size_t taken = 0;
  // Each datagram is pushed alone, so some may be refused while later ones go in; the count says
  // how many went.
  for (auto d : datagrams)
    if (impl_->queue.push(to.bytes(), d)) ++taken;
  return taken;
}

relay::PushAll RelayLink::send_all(const EndpointId& to,
                                   std::span<const std::span<const std::uint8_t>> datagrams) {
  return impl_->queue.push_all(to.bytes(), datagrams);
}

Task<void> RelayLink::room() {
  auto impl = impl_;
  // The copy of impl_ lives in the coroutine frame, keeping the link's state alive while it waits.
  co_await impl->queue.room(impl);
}

base::Receiver<RelayInbound>& RelayLink::receiver() { return impl_->inbound_rx; }

std::optional<boost::asio::ip::tcp::endpoint> RelayLink::observed_addr() const {
  return status().observed_addr;
}

RelayLinkStatus RelayLink::status() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status;
}

RelayLinkWatcher RelayLink::watch() const { return RelayLinkWatcher(impl_); }

const RelayUrl& RelayLink::url() const { return impl_->url; }

Task<void> RelayLink::close() {
  auto impl = impl_;
  impl->stop_all();
  // The tasks end before the sender is dropped and the link is marked closed, which wakes every
  // watcher.
  co_await impl->tasks.shutdown();
  impl->inbound_tx.reset();
  impl->update([](RelayLinkStatus& s) {
    s.state = RelayLinkState::closed;
    s.observed_addr.reset();
  });
}

RelayLinkWatcher::RelayLinkWatcher(std::shared_ptr<RelayLink::Impl> impl) : impl_(std::move(impl)) {
  std::lock_guard lock(impl_->mutex);
  // A new watcher starts at the current version, so updated reports only later changes.
  seen_ = impl_->version;
}

RelayLinkStatus RelayLinkWatcher::current() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status;
}

Task<bool> RelayLinkWatcher::updated() {
  auto s = impl_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->version != seen_) {
        seen_ = s->version;
        co_return true;
      }
      // A closed link ends the watch only once no change is unseen, so the change to closed is
      // itself reported as true first.
      if (s->status.state == RelayLinkState::closed) co_return false;
    }
    co_await s->watchers.park(s, s->mutex, [&] {
      return s->version != seen_ || s->status.state == RelayLinkState::closed;
    });
  }
}

}  // namespace tarvo::net

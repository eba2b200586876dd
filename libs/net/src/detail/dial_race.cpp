// A dial's direct addresses tried side by side: an address that leads nowhere costs the others
// only the stagger, not a whole handshake time-out, and once one handshake completes, nothing
// more goes to the others.

#include "detail/addr_text.hpp"
#include "detail/endpoint_impl.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>

namespace tarvo::net::detail {

namespace {

// How long an attempt has to itself before the next address is tried too.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

using Attempt = base::Result<std::shared_ptr<ConnImpl>>;

// The attempts of one dial, shared with their completion handlers, which may run after the dial
// has returned.
struct DialRace {
  std::vector<std::optional<Attempt>> results;
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
  StrandNotify changed;
  bool decided = false;

  std::optional<std::size_t> winner() const {
    for (std::size_t i = 0; i < results.size(); ++i)
      if (results[i] && *results[i]) return i;
    return std::nullopt;
  }
  bool all_failed() const {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r && !*r; });
  }
  // Stops the attempts still running; a handshake that completes anyway is closed.
  void stop_all() {
    decided = true;
    for (std::size_t i = 0; i < results.size(); ++i)
      if (!results[i]) stops[i]->emit(asio::cancellation_type::all);
  }
};

}  // namespace

base::Task<base::Result<std::shared_ptr<ConnImpl>>> EndpointImpl::dial_direct(EndpointId peer,
                                                                               std::vector<IpAddr> addrs,
                                                                               std::string alpn,
                                                                               std::string& failures) {
  auto self = shared_from_this();
  auto race = std::make_shared<DialRace>();
  // Also when this dial is cancelled: nothing of it goes on.
  struct StopAll {
    std::shared_ptr<DialRace> race;
    ~StopAll() { race->stop_all(); }
  } stop_guard{race};

  const auto start = [&](std::size_t i) {
    race->results.emplace_back();
    race->stops.push_back(std::make_unique<asio::cancellation_signal>());
    UdpSocket* sock = socket_for(addrs[i]);
    if (!sock) {
      race->results[i] = base::Error("no socket for this address family");
      return;
    }
    // The attempt may outlive this dial: it holds the endpoint itself.
    auto attempt = [](std::shared_ptr<EndpointImpl> ep, EndpointId id, PacketPath path,
                      std::string label) -> base::Task<Attempt> {
      co_return co_await ep->dial_one(id, path, std::move(label));
    };
    asio::co_spawn(strand_, attempt(self, peer, {sock, addrs[i]}, alpn),
                   asio::bind_cancellation_slot(
                       race->stops[i]->slot(),
                       asio::bind_executor(strand_, [race, i](std::exception_ptr e, Attempt r) {
                         if (e) r = base::Error("dial abandoned");
                         if (r && race->decided) (*r)->close_app(0, "reached another way");
                         race->results[i] = std::move(r);
                         race->changed.notify_all();
                       })));
  };

  auto next_at = base::Clock::now();
  for (;;) {
    if (auto w = race->winner()) {
      auto won = std::move(*race->results[*w]);
      race->stop_all();
      co_return won;
    }
    const bool more = race->results.size() < addrs.size();
    if (!more && race->all_failed()) break;
    const auto now = base::Clock::now();
    if (more && (now >= next_at || race->all_failed())) {
      start(race->results.size());
      next_at = now + kDialStagger;
      continue;
    }
    if (more)
      co_await base::race(race->changed.wait(), base::sleep(next_at - now));
    else
      co_await race->changed.wait();
  }
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", addr_text(addrs[i]), race->results[i]->error().message());
  }
  co_return base::Error("no direct address answered");
}

}  // namespace tarvo::net::detail

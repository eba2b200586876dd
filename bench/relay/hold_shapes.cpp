#include "hold_shapes.hpp"

#include "tarvo/net/relay/relay_link.hpp"
#include "tarvo/relay/testing/raw_client.hpp"
#include "tarvo/relay/testing/silent_hold.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::RelayLink;
using net::SecretKey;

// Silent connections total the address count times silent_each; the fourth shape has 64 addresses
// of 16 each, 1,024 in all.
struct HoldShape {
  const char* name;
  std::vector<std::string> silent_from;  // connections that never send a byte, reopened
  std::size_t silent_each;
  std::size_t idle_links;  // proven with fresh keys at 127.0.0.1, relaying nothing
  std::size_t honest;      // links at 127.0.0.1
};

struct Served {
  std::size_t served = 0;
  // The time at which the last link seen connecting connected, measured from start.
  double slowest_connect_s = 0;
};

// Starts the honest links at once and, once connected, has each send the next one a datagram;
// those that get theirs without having lost their connection were served.
Served serve_honest(const std::string& url, std::size_t n) {
  base::Runtime rt(4);
  std::vector<SecretKey> keys;
  std::vector<std::unique_ptr<RelayLink>> links;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(SecretKey::generate());
    links.push_back(std::make_unique<RelayLink>(rt.executor()));
    // If any link fails to start, an empty Served with zero served is returned, which fails the
    // shape.
    if (!links.back()->start(net::RelayUrl{url}, keys.back())) return {};
  }
  Served s;
  std::vector<bool> connected(n, false);
  // Polls every 5 ms for up to 120 s. Links still unconnected at the deadline are sent to all the
  // same and are not expected to count as served.
  for (std::size_t left = n; left > 0 && Clock::now() < start + 120s;) {
    for (std::size_t i = 0; i < n; ++i)
      if (!connected[i] && links[i]->status().state == net::RelayLinkState::connected) {
        connected[i] = true;
        --left;
        s.slowest_connect_s = std::chrono::duration<double>(Clock::now() - start).count();
      }
    std::this_thread::sleep_for(5ms);
  }
  const std::vector<std::uint8_t> hello(100, 7);
  const std::vector<std::span<const std::uint8_t>> one{hello};
  // A ring: link i sends to link i+1 modulo n, so with n = 45, link 44 sends to link 0, and each
  // link expects exactly one datagram. A failed send shows up only as a missing datagram.
  for (std::size_t i = 0; i < n; ++i) (void)links[i]->send(keys[(i + 1) % n].public_key(), one);
  for (std::size_t i = 0; i < n; ++i) {
    // Each link in turn gets up to 10 s. race yields index 0 when recv finished first; otherwise
    // the result is treated as nothing received.
    auto got = rt.block_on([&]() -> base::Task<std::optional<net::RelayInbound>> {
      auto r = co_await base::race(links[i]->receiver().recv(), base::sleep(10s));
      co_return r.index() == 0 ? std::get<0>(std::move(r)) : std::nullopt;
    }());
    // Other kinds of inbound message do not count, and the bool adds 0 or 1.
    s.served +=
        got && std::holds_alternative<net::RelayDatagram>(*got) && links[i]->status().sessions == 1;
  }
  for (auto& l : links) rt.block_on(l->close());
  return s;
}

}  // namespace

bool run_hold_shapes(const std::filesystem::path& work) {
  std::vector<std::string> many;
  for (int i = 2; i < 66; ++i) many.push_back("127.0.0." + std::to_string(i));
  const HoldShape shapes[] = {
      {"16 silent connections at the honest address", {"127.0.0.1"}, 16, 0, 45},
      {"1,024 silent connections at the honest address, all its handshake places",
       {"127.0.0.1"},
       1024,
       0,
       45},
      {"64 idle links with fresh keys at the honest address", {}, 0, 64, 40},
      {"64 addresses of 16 silent connections, all the relay's handshake places", many, 16, 0, 43},
      {"1,024 silent connections at an address with a crowd behind it",
       {"127.0.0.1"},
       1024,
       0,
       1000},
  };
  bool all = true;
  int n = 0;
  for (const auto& shape : shapes) {
    // A relay with its default caps of its own for each shape, with output files of its own: the
    // first line read must be this one's.
    testing::Child relay(work, "hold-relay-" + std::to_string(n++),
                         {TARVO_RELAY_BIN, "--listen", "127.0.0.1:0"});
    const auto url = relay.first_line();
    const auto colon = url.rfind(':');
    if (url.empty() || colon == std::string::npos) {
      std::fprintf(stderr, "relay-bench: the relay for the holds did not start: %s\n",
                   relay.err_text().c_str());
      return false;
    }
    // The port is the text after the last colon of the URL.
    const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
    std::vector<std::unique_ptr<relay::testing::RawClient>> idle;
    for (std::size_t i = 0; i < shape.idle_links; ++i) {
      idle.push_back(std::make_unique<relay::testing::RawClient>(port));
      // A failed proof stops the whole run at once, skipping the remaining shapes.
      if (!relay::testing::prove(*idle.back(), SecretKey::generate(), url)) return false;
    }
    Served s;
    {
      // The scope ends the hold as soon as the honest links are done; the idle links live until
      // the end of the loop body.
      relay::testing::SilentHold silent(port, shape.silent_from, shape.silent_each);
      s = serve_honest(url, shape.honest);
    }
    std::printf("holds: %s: honest %zu of %zu served, the slowest connected after %.2f s\n",
                shape.name, s.served, shape.honest, s.slowest_connect_s);
    // A failure does not stop the loop, so every shape is still run and printed.
    all = all && s.served == shape.honest;
  }
  return all;
}

}  // namespace tarvo::bench

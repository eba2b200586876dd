// A hostile responder on the local network, in its own process for the tests that put it on a link
// beside the real peer: it answers every query for ID at once with COUNT addresses of ADDRESS,
// each in a message of its own, each a UDP port that takes datagrams and never answers. Prints
// {"ports": [...]} once it listens, then {"datagrams": N, "bytes": M} whenever its dead ends have
// taken more.

#include "mdns/interfaces.hpp"
#include "mdns/multicast_socket.hpp"
#include "mdns/records.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <deque>
#include <iostream>
#include <string>

using namespace tarvo;
namespace ip = boost::asio::ip;

namespace {

struct DeadEnds {
  DeadEnds(const ip::address& a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& s = socks.emplace_back(io, ip::udp::endpoint(a, 0));
      s.non_blocking(true);
    }
  }
  // Drains what came; whether anything did.
  bool drain() {
    std::array<std::uint8_t, 2048> buf{};
    bool more = false;
    for (auto& s : socks) {
      boost::system::error_code ec;
      for (std::size_t n; (n = s.receive(boost::asio::buffer(buf), 0, ec)) > 0 && !ec;) {
        ++datagrams;
        bytes += n;
        more = true;
      }
    }
    return more;
  }
  boost::asio::io_context io;
  std::deque<ip::udp::socket> socks;
  std::uint64_t datagrams = 0, bytes = 0;
};

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

base::Task<void> spoof(net::EndpointId id, ip::address addr, std::size_t count) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto sock = net::mdns::MulticastSocket::open(ex);
  if (!sock) throw std::runtime_error(sock.error().chain());
  for (const auto& i : net::mdns::multicast_interfaces())
    if (auto j = (*sock)->join(i.index); !j) throw std::runtime_error(j.error().chain());
  DeadEnds dead(addr, count);
  std::string ports;
  for (auto& s : dead.socks)
    ports += (ports.empty() ? "" : ",") + std::to_string(s.local_endpoint().port());
  print("{\"ports\": [" + ports + "]}");
  for (;;) {
    while (auto in = (*sock)->try_recv()) {
      auto q = net::mdns::decode(in->data);
      if (!q || !net::mdns::asks_for(*q, "tarvo", id)) continue;
      const unsigned on = in->interface;
      for (auto& s : dead.socks) {
        net::mdns::Message m;
        m.flags = net::mdns::Message::kResponse | net::mdns::Message::kAuthoritative;
        m.answers = net::mdns::presence_records("tarvo", {id, s.local_endpoint().port(), 0, {addr}},
                                                net::mdns::kRecordTtl);
        (*sock)->send(on, *net::mdns::encode(m));
      }
    }
    if (dead.drain())
      print(fmt::format("{{\"datagrams\": {}, \"bytes\": {}}}", dead.datagrams, dead.bytes));
    co_await base::race((*sock)->wait_readable(), base::sleep(std::chrono::milliseconds(100)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tarvo_net_mdns_spoofer ID ADDRESS COUNT\n";
    return 2;
  }
  auto id = net::EndpointId::parse(argv[1]);
  boost::system::error_code ec;
  const auto addr = ip::make_address(argv[2], ec);
  if (!id || ec) {
    std::cerr << "bad id or address\n";
    return 2;
  }
  base::Runtime rt{1};
  rt.block_on(spoof(*id, addr, std::stoul(argv[3])));
}

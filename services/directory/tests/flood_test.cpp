// One account floods the service with sockets, pushes and connections: the service drops what
// is too much, keeps its memory, and goes on answering another account.

#include "service_limits.hpp"
#include "service_process.hpp"
#include "tarvo/directory/testing/raw_http.hpp"
#include "temp_db.hpp"

#include <gtest/gtest.h>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace tarvo::directory;
using namespace tarvo::directory::testing;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A presence socket that never reads what it is sent.
struct DeafSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

std::unique_ptr<DeafSocket> open_socket(std::uint16_t port, const std::string& token) {
  auto s = std::make_unique<DeafSocket>();
  boost::system::error_code ec;
  s->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  s->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(boost::beast::http::field::authorization, "Bearer " + token);
  }));
  if (!ec) s->ws.handshake("127.0.0.1", "/api/ws", ec);
  EXPECT_FALSE(ec) << ec.message();
  return s;
}

// Reads and drops whatever comes until the service closes; false if it is still open when
// nothing more has come for the whole wait.
bool closed_by_service(DeafSocket& s, std::chrono::milliseconds quiet = 10s) {
  const int fd = s.ws.next_layer().native_handle();
  std::vector<char> sink(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
    if (::recv(fd, sink.data(), sink.size(), 0) <= 0) return true;
  }
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

}  // namespace

TEST(FloodTest, WhatOneAccountFloodsIsDroppedAndOthersAreAnswered) {
  const TempDb db;
  constexpr unsigned kDescriptors = 96;
  auto service = ServiceProcess::start(db.path(), kDescriptors);
  ASSERT_TRUE(service);
  HttpConn http(service->port());
  auto sender = sign_in(http, "ann@example.org");
  auto flooded = sign_in(http, "ann@example.org");
  auto other = sign_in(http, "bob@example.org");
  ASSERT_TRUE(sender && flooded && other);

  // Three times the sockets a device may have: the oldest make room for the newest.
  std::vector<std::unique_ptr<DeafSocket>> sockets;
  for (std::size_t i = 0; i < 3 * limit::kSocketsPerDevice; ++i)
    sockets.push_back(open_socket(service->port(), flooded->token));
  const std::size_t surplus = sockets.size() - limit::kSocketsPerDevice;
  for (std::size_t i = 0; i < surplus; ++i) EXPECT_TRUE(closed_by_service(*sockets[i])) << i;

  // A message past the limit ends the socket that sent it.
  auto talker = open_socket(service->port(), sender->token);
  boost::system::error_code ec;
  talker->ws.write(asio::buffer(std::string(limit::kSocketMessageBytes + 1, 'x')), ec);
  EXPECT_TRUE(closed_by_service(*talker));

  // Knocks at the largest root name, far more than the deaf sockets' queues may hold: each is
  // dropped once its queue is full, and the service's memory stays put.
  const std::uint64_t rss_before = service->peak_rss_bytes();
  const nlohmann::json knock = {{"device_id", flooded->device_id},
                                {"root_name", std::string(limit::kNoteBytes, 'r')},
                                {"total_bytes", 1}};
  for (int i = 0; i < 24000; ++i)
    ASSERT_EQ(http.post("/api/transfers/knock", knock, sender->token).status, 200u) << i;
  for (std::size_t i = surplus; i < sockets.size(); ++i)
    EXPECT_TRUE(closed_by_service(*sockets[i])) << i;
  EXPECT_EQ(http.get("/api/me", other->token).status, 200u);
  // Unbounded, the queues alone would have grown by some 24 MiB a socket.
  EXPECT_LT(service->peak_rss_bytes(), rss_before + (32u << 20))
      << "peak before " << rss_before << " bytes";

  // Out of descriptors: the accept loop waits instead of spinning, and accepts again once
  // connections close.
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (unsigned i = 0; i < kDescriptors + 32; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->port()), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  for (int i = 0; i < 500 && open_descriptors(service->pid()) < kDescriptors; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(open_descriptors(service->pid()), kDescriptors);
  const std::uint64_t ticks_before = service->cpu_ticks();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(service->cpu_ticks() - ticks_before,
            static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK) / 4))
      << "CPU ticks in one second at the descriptor limit";
  idle.clear();
  HttpConn fresh(service->port());
  EXPECT_EQ(fresh.get("/api/me", other->token).status, 200u);
}

TEST(FloodTest, DownloadsNobodyReadsHoldAPieceEachAndOthersAreAnswered) {
  const TempDb db;
  const auto dir = std::filesystem::temp_directory_path() / ("tarvo-downloads-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  constexpr std::uintmax_t kSize = 64u << 20;
  {
    std::ofstream(dir / "big.bin").close();
    std::filesystem::resize_file(dir / "big.bin", kSize);  // sparse: costs no disk
  }
  auto service = ServiceProcess::start(db.path(), std::nullopt, dir.string());
  ASSERT_TRUE(service);
  HttpConn http(service->port());
  ASSERT_EQ(http.get("/api/relays", std::nullopt).status, 200u);
  const std::uint64_t rss_before = service->rss_bytes();

  // Twelve downloads that are asked for and never read.
  asio::io_context io;
  std::vector<tcp::socket> stalled;
  const std::string get = "GET /downloads/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 12; ++i) {
    auto& s = stalled.emplace_back(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->port()), ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::write(s, asio::buffer(get), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The service goes on answering while they wait.
  EXPECT_EQ(http.get("/api/relays", std::nullopt).status, 200u);
  // Read whole, each would hold the file: 768 MiB.
  EXPECT_LT(service->peak_rss_bytes(), rss_before + (32u << 20)) << "resident before " << rss_before;

  // One read to its end brings the whole file.
  auto& reader = stalled.front();
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::empty_body> header;
  header.body_limit(kSize);
  boost::system::error_code ec;
  boost::beast::http::read_header(reader, buf, header, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(header.get().result_int(), 200u);
  EXPECT_EQ(header.content_length().value_or(0), kSize);
  std::uint64_t body = buf.size();
  std::vector<char> sink(1 << 20);
  while (body < kSize) {
    const auto n = reader.read_some(asio::buffer(sink), ec);
    if (ec) break;
    body += n;
  }
  EXPECT_EQ(body, kSize);
  stalled.clear();
  std::filesystem::remove_all(dir);
}

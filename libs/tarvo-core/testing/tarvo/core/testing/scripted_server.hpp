#pragma once
// A loopback HTTP server for tests: it takes one request, records it and answers with the given
// raw bytes (or never answers, until it is destroyed; or trickles them).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvo::core::testing {

class ScriptedServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // The first `at_once` bytes of the reply, then one byte every `gap`.
  struct Trickle {
    std::size_t at_once = 0;
    std::chrono::milliseconds gap{0};
  };

  explicit ScriptedServer(std::string raw_reply, bool hang = false)
      : ScriptedServer(std::move(raw_reply), hang, std::nullopt) {}
  ScriptedServer(std::string raw_reply, Trickle trickle)
      : ScriptedServer(std::move(raw_reply), false, trickle) {}

  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (!served_) {
      // Unblock the accept with a connection of our own.
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::optional<Request> request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

  // An HTTP/1.1 reply with the status line and body given, and the right length.
  static std::string reply(std::string status_line, std::string body) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  ScriptedServer(std::string raw_reply, bool hang, std::optional<Trickle> trickle)
      : reply_(std::move(raw_reply)), hang_(hang), trickle_(trickle) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    served_ = true;
    if (ec) return;
    boost::beast::flat_buffer buffer;
    Request req;
    http::read(sock, buffer, req, ec);
    {
      std::unique_lock lock(mutex_);
      if (!ec) request_ = req;
      if (hang_) cv_.wait(lock, [&] { return stop_; });
    }
    if (stop_ && hang_) return;
    const std::size_t at_once =
        trickle_ ? std::min(trickle_->at_once, reply_.size()) : reply_.size();
    boost::asio::write(sock, boost::asio::buffer(reply_.data(), at_once), ec);
    for (std::size_t i = at_once; i < reply_.size() && !ec; ++i) {
      {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, trickle_->gap, [&] { return stop_; })) return;
      }
      boost::asio::write(sock, boost::asio::buffer(reply_.data() + i, 1), ec);
    }
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::string reply_;
  bool hang_;
  std::optional<Trickle> trickle_;
  std::atomic<bool> served_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<Request> request_;
  std::thread thread_;
};

}  // namespace tarvo::core::testing

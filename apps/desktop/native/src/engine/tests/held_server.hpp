#pragma once
// A loopback HTTP server for one request whose reply the test holds back until it releases it,
// so that work can be made to finish after something else happened.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvo::desktop::testing {

class HeldServer {
 public:
  HeldServer() {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldServer() {
    {
      // Unanswered: the connection just closes.
      std::lock_guard lock(mutex_);
      if (!reply_) reply_ = std::string();
      cv_.notify_all();
    }
    if (!accepted_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  bool has_request() {
    std::lock_guard lock(mutex_);
    return got_request_;
  }
  // Sends this status and JSON body as the reply (once; later calls do nothing).
  void release(const std::string& status_line, const std::string& body = "{}") {
    std::lock_guard lock(mutex_);
    if (reply_) return;
    reply_ = "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    cv_.notify_all();
  }

 private:
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    accepted_ = true;
    if (ec) return;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::read(sock, buffer, req, ec);
    std::unique_lock lock(mutex_);
    got_request_ = !ec;
    cv_.wait(lock, [&] { return reply_.has_value(); });
    if (reply_->empty()) return;
    boost::asio::write(sock, boost::asio::buffer(*reply_), ec);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool got_request_ = false;
  std::optional<std::string> reply_;
  std::thread thread_;
};

}  // namespace tarvo::desktop::testing

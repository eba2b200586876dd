#pragma once
// Connections to the relay that never send a byte, kept open as a hostile device would keep them.

#include "tarvo/relay/testing/raw_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::relay::testing {

// Keeps connections open that never send a byte, `each` from every one of `sources`, opening a new
// one for each the relay closed every 20 ms, as a hostile device would.
class SilentHold {
 public:
  using tcp = boost::asio::ip::tcp;

  SilentHold(std::uint16_t port, std::vector<std::string> sources, std::size_t each) : port_(port) {
    for (const auto& s : sources)
      for (std::size_t i = 0; i < each; ++i) open(s);
    thread_ = std::thread([this] { keep(); });
  }
  ~SilentHold() {
    stop_ = true;
    thread_.join();
  }
  std::size_t reopened() const { return reopened_; }

 private:
  void open(const std::string& source) {
    held_.emplace_back(source, tcp::socket(io_));
    reopen(held_.back());
  }
  // A connection the relay did not take is tried again at the next round.
  void reopen(std::pair<std::string, tcp::socket>& held) {
    held.second = tcp::socket(io_);
    try {
      connect_from(held.second, port_, held.first);
    } catch (const std::exception&) {
      held.second = tcp::socket(io_);
    }
  }
  void keep() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::vector<pollfd> fds;
      for (auto& [source, s] : held_)
        fds.push_back({s.is_open() ? s.native_handle() : -1, POLLIN | POLLRDHUP, 0});
      ::poll(fds.data(), fds.size(), 0);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
        reopen(held_[i]);
        ++reopened_;
      }
    }
  }
  boost::asio::io_context io_;
  std::uint16_t port_;
  std::vector<std::pair<std::string, tcp::socket>> held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace tarvo::relay::testing

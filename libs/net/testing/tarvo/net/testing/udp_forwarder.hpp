#pragma once
// A UDP forwarder on loopback standing for a direct path between two endpoints: datagrams to its
// address go to the target, the target's answers go back to the last sender. It passes nothing
// until told to, and can be cut again, like a direct path that starts or stops working.

#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace tarvo::net::testing {

class UdpForwarder {
 public:
  using udp = boost::asio::ip::udp;

  explicit UdpForwarder(const udp::endpoint& target) : target_(target) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = udp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~UdpForwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  const udp::endpoint& addr() const { return addr_; }
  // While not passing, every datagram either way is dropped.
  void set_passing(bool on) { passing_ = on; }

 private:
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("forwarder socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("forwarder bind");
    return fd;
  }

  void run() {
    std::array<std::uint8_t, 65536> buf{};
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      std::array<pollfd, 2> fds{{{front_, POLLIN, 0}, {back_, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && passing_) {
          client = from;
          have_client = true;
          ::sendto(back_, buf.data(), static_cast<std::size_t>(n), 0, target_.data(), target_.size());
        }
      }
      if (fds[1].revents & POLLIN) {
        const auto n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0 && passing_ && have_client)
          ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                   sizeof client);
      }
    }
  }

  udp::endpoint target_;
  udp::endpoint addr_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> passing_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvo::net::testing

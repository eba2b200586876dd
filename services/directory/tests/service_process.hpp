#pragma once
// The service binary as a child process on loopback, for tests that kill it or read its memory.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::directory::testing {

class ServiceProcess {
 public:
  // Starts the binary on a free loopback port and waits until it names its address; with a
  // descriptor limit, and a folder to serve at "/downloads/", when given.
  static std::optional<ServiceProcess> start(const std::string& db_path,
                                             std::optional<unsigned> max_descriptors = std::nullopt,
                                             std::optional<std::string> downloads = std::nullopt);
  ServiceProcess(ServiceProcess&& o) noexcept;
  ServiceProcess& operator=(ServiceProcess&&) = delete;
  ~ServiceProcess();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGKILL, then reaps the child.
  void kill_hard();
  // Peak resident memory so far, from /proc.
  std::uint64_t peak_rss_bytes() const;
  std::uint64_t rss_bytes() const;
  // User and system CPU time so far, in clock ticks.
  std::uint64_t cpu_ticks() const;

 private:
  ServiceProcess(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_;
  std::uint16_t port_;
};

}  // namespace tarvo::directory::testing

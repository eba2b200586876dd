#pragma once
// Small networks of hosts for tests: each host is a network namespace of its own, joined to the
// others by veth pairs or by a shared bridge, made with `ip` and removed again when the lab goes,
// also when a test fails. Needs root (or CAP_SYS_ADMIN) and iproute2; where either is missing the
// lab says why, for the test to skip.

#include <string>
#include <vector>

namespace tarvo::testing {

class NetnsLab {
 public:
  // Also removes what a lab of an earlier, killed test run left behind.
  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Empty when namespaces can be made here; else why not.
  const std::string& unusable_reason() const { return unusable_; }

  // A new host with only its loopback up; false (and the reason in last_error) on failure.
  bool add_host(const std::string& host);
  // A point-to-point link: a veth pair between the two hosts with the given addresses in CIDR form
  // ("10.1.0.1/24").
  bool connect(const std::string& a, const std::string& a_cidr, const std::string& b,
               const std::string& b_cidr);
  // A shared link: a bridge inside `switch_host` with one veth port per attached host.
  bool add_bridge(const std::string& switch_host, const std::string& bridge);
  bool attach(const std::string& host, const std::string& cidr, const std::string& switch_host,
              const std::string& bridge);
  // Runs `ip` with these arguments inside the host (e.g. {"route", "add", ...}).
  bool ip(const std::string& host, std::vector<std::string> args);

  // The argv that runs `argv` inside the host, for a child process.
  std::vector<std::string> exec_argv(const std::string& host, std::vector<std::string> argv) const;
  // The namespace name behind a host.
  std::string ns(const std::string& host) const;
  const std::string& last_error() const { return error_; }

 private:
  bool run(std::vector<std::string> argv);
  std::string next_link_name();

  std::string prefix_;
  std::string unusable_;
  std::string error_;
  std::vector<std::string> hosts_;
  int links_ = 0;
};

}  // namespace tarvo::testing

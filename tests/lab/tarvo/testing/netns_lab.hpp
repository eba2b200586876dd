#pragma once
// Small networks of hosts for tests: each host is a network namespace of its own, joined to the
// others by veth pairs or by a shared bridge, made with `ip` and removed again when the lab goes,
// also when a test fails. Needs root (or CAP_SYS_ADMIN) and iproute2; where either is missing the
// lab says why, for the test to skip. Routers that translate addresses also need nft (nftables)
// and a kernel with its NAT.

#include <optional>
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
  // Empty when traffic control can shape links here; else why not.
  std::string tc_unusable_reason() const;
  // Runs `tc` with these arguments inside the host (e.g. {"qdisc", "add", "dev", "lo", ...}).
  bool tc(const std::string& host, std::vector<std::string> args);

  // Empty when routers can translate addresses here; else why not. Asked of a probe host.
  std::string nat_unusable_reason();
  // `host` on a private link of its own to `router`, which is attached to the shared link with
  // `outside_cidr` and is the host's default route. Like a home router, it sends what the host
  // sends out under its own outside address (masquerade, which keeps the source port where it
  // can) and lets in only what answers that; nothing else reaches the host or the router.
  bool add_private_site(const std::string& host, const std::string& host_cidr, const std::string& router,
                        const std::string& inside_cidr, const std::string& outside_cidr,
                        const std::string& switch_host, const std::string& bridge);
  // Puts `rule` first among the router's forwarding rules, before those that let answers through
  // (e.g. "meta l4proto udp drop").
  bool add_forward_rule_first(const std::string& router, const std::string& rule);
  // What nft lists of the host's rules, counters and quotas with them.
  std::string nft_ruleset(const std::string& host);

  // The argv that runs `argv` inside the host, for a child process.
  std::vector<std::string> exec_argv(const std::string& host, std::vector<std::string> argv) const;
  // The namespace name behind a host.
  std::string ns(const std::string& host) const;
  const std::string& last_error() const { return error_; }

 private:
  struct Link {
    std::string a_end, b_end;
  };

  bool run(std::vector<std::string> argv);
  bool nft(const std::string& host, const std::string& commands);
  std::string next_link_name();
  // A veth pair between the hosts, both ends up; `b_cidr` may be empty for an end without address.
  std::optional<Link> veth(const std::string& a, const std::string& a_cidr, const std::string& b,
                           const std::string& b_cidr);
  // A veth pair from the host to a port of the bridge.
  std::optional<Link> port(const std::string& host, const std::string& cidr, const std::string& switch_host,
                           const std::string& bridge);

  std::string prefix_;
  std::string unusable_;
  std::string error_;
  std::vector<std::string> hosts_;
  int links_ = 0;
  std::optional<std::string> nat_unusable_;
};

}  // namespace tarvo::testing

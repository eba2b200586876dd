/*
 * Builds small test networks by running iproute2's `ip` as a child process, and `tc` and `nft`
 * inside a host through `ip netns exec`, all through run_capture, which returns the exit code and
 * the merged output. Each host is the namespace prefix_ plus its name, where prefix_ holds this
 * process's id, so a later run can find and delete the namespaces of a process that has died.
 * Hosts go into hosts_ once made, and the destructor deletes them, newest first. A failing step
 * returns false or nullopt and leaves the command and its output in error_. The constructor sets
 * unusable_ when no namespace can be made; the NAT check runs once and is cached.
 */
#include "tarvo/testing/netns_lab.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <tuple>

namespace tarvo::testing {

namespace {

// Absolute paths, because execv does not search PATH.
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kTc = "/usr/sbin/tc";
// The table a router's own rules live in.
constexpr std::string_view kRouterTable = "ip router";
// With the pid and a dash, a host "r1" of process 4321 is the namespace "tvlab4321-r1".
constexpr std::string_view kLabPrefix = "tvlab";

// Runs argv (argv[0] a path) and waits; the exit code and what it printed, both streams together.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv) {
  // The write end becomes both stdout and stderr of the child, so the output comes back as one
  // interleaved text.
  int out[2];
  if (::pipe(out) != 0) return {-1, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // The parent has closed its own write end, so read reaches end of file once the child, and
  // anything it started, has closed the pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGKILL (9)
  // gives 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// Kills whatever still runs inside the namespace, then removes it (its links go with it).
void remove_namespace(const std::string& ns) {
  // The processes are killed first, since a namespace whose name is deleted lives on while a
  // process still runs in it.
  auto [rc, pids] = run_capture({kIp, "netns", "pids", ns});
  if (rc == 0) {
    std::istringstream in(pids);
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }
  // The result is ignored: a namespace that is already gone makes the delete fail, with nothing to
  // undo.
  run_capture({kIp, "netns", "delete", ns});
}

// Namespaces of labs whose test process is gone: tvlab<pid>-<host>.
void remove_stale_labs() {
  auto [rc, list] = run_capture({kIp, "netns", "list"});
  if (rc != 0) return;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    // The name is the text up to the first space, without anything `ip` prints after it on the
    // line.
    const std::string ns = line.substr(0, line.find(' '));
    if (!ns.starts_with(kLabPrefix)) continue;
    const auto dash = ns.find('-');
    // strtol reads the digits after the prefix and stops at the dash: "tvlab4321-r1" gives 4321. A
    // name without digits there gives 0 and is skipped.
    const long pid = std::strtol(ns.c_str() + kLabPrefix.size(), nullptr, 10);
    if (dash == std::string::npos || pid <= 0) continue;
    // Signal 0 only checks that the process exists. Only ESRCH counts as gone, so a namespace
    // whose pid belongs to a live process of another user (EPERM) is kept.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) remove_namespace(ns);
  }
}

}  // namespace

NetnsLab::NetnsLab() : prefix_(std::string(kLabPrefix) + std::to_string(::getpid()) + "-") {
  if (::access(kIp, X_OK) != 0) {
    unusable_ = "network namespaces need iproute2 (`ip`), which is not installed";
    return;
  }
  // Leftovers are removed before the probe, so stale namespaces do not stay behind.
  remove_stale_labs();
  // A probe namespace tells whether this process may make them at all.
  const std::string probe = prefix_ + "probe";
  auto [rc, text] = run_capture({kIp, "netns", "add", probe});
  if (rc != 0) {
    unusable_ = "cannot make network namespaces here (needs root or CAP_SYS_ADMIN): " + text;
    return;
  }
  // Deleted at once: the probe only shows that `ip netns add` works here.
  remove_namespace(probe);
}

NetnsLab::~NetnsLab() {
  // Deleting a namespace takes the links inside it with it, so no link needs removing on its own.
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) remove_namespace(ns(*it));
}

std::string NetnsLab::ns(const std::string& host) const { return prefix_ + host; }

// error_ is not cleared on success, so last_error always describes the latest failure, even after
// later calls have worked.
bool NetnsLab::run(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kIp);
  auto [rc, text] = run_capture(argv);
  if (rc == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  error_ = cmd + ": " + text;
  return false;
}

bool NetnsLab::add_host(const std::string& host) {
  // The host is recorded only once its namespace exists, so the destructor deletes only namespaces
  // that were made. A new namespace starts with lo down.
  if (!run({"netns", "add", ns(host)})) return false;
  hosts_.push_back(host);
  return ip(host, {"link", "set", "lo", "up"});
}

bool NetnsLab::ip(const std::string& host, std::vector<std::string> args) {
  // `-n` makes `ip` act inside the named namespace.
  args.insert(args.begin(), {"-n", ns(host)});
  return run(std::move(args));
}

// A counter of this lab, so pairs are named veth0a/veth0b, veth1a/veth1b, and so on.
std::string NetnsLab::next_link_name() { return "veth" + std::to_string(links_++); }

std::optional<NetnsLab::Link> NetnsLab::veth(const std::string& a, const std::string& a_cidr,
                                             const std::string& b, const std::string& b_cidr) {
  const auto name = next_link_name();
  Link link{name + "a", name + "b"};
  // Both ends are made straight in their namespaces. The && chain stops at the first failure and
  // leaves its message in error_; ends made before that stay until their namespace is deleted.
  const bool made = run({"link", "add", link.a_end, "netns", ns(a), "type", "veth", "peer", "name", link.b_end,
                         "netns", ns(b)}) &&
                    ip(a, {"addr", "add", a_cidr, "dev", link.a_end}) &&
                    (b_cidr.empty() || ip(b, {"addr", "add", b_cidr, "dev", link.b_end})) &&
                    ip(a, {"link", "set", link.a_end, "up"}) && ip(b, {"link", "set", link.b_end, "up"});
  if (!made) return std::nullopt;
  return link;
}

bool NetnsLab::connect(const std::string& a, const std::string& a_cidr, const std::string& b,
                       const std::string& b_cidr) {
  return veth(a, a_cidr, b, b_cidr).has_value();
}

bool NetnsLab::add_bridge(const std::string& switch_host, const std::string& bridge) {
  return ip(switch_host, {"link", "add", bridge, "type", "bridge"}) &&
         ip(switch_host, {"link", "set", bridge, "up"});
}

std::optional<NetnsLab::Link> NetnsLab::port(const std::string& host, const std::string& cidr,
                                             const std::string& switch_host, const std::string& bridge) {
  // The switch end gets no address: it becomes a bridge port.
  auto link = veth(host, cidr, switch_host, "");
  if (!link || !ip(switch_host, {"link", "set", link->b_end, "master", bridge})) return std::nullopt;
  return link;
}

bool NetnsLab::attach(const std::string& host, const std::string& cidr, const std::string& switch_host,
                      const std::string& bridge) {
  return port(host, cidr, switch_host, bridge).has_value();
}

// Unlike the NAT check, this one is not cached; it is only an access check.
std::string NetnsLab::tc_unusable_reason() const {
  if (!unusable_.empty()) return unusable_;
  if (::access(kTc, X_OK) != 0) return "shaping a link needs tc (iproute2), which is not installed";
  return {};
}

bool NetnsLab::tc(const std::string& host, std::vector<std::string> args) {
  args.insert(args.begin(), {"netns", "exec", ns(host), kTc});
  return run(std::move(args));
}

bool NetnsLab::nft(const std::string& host, const std::string& commands) {
  // The whole script goes to nft as one argument, and nft runs the ';'-separated commands in it as
  // one batch.
  return run({"netns", "exec", ns(host), kNft, commands});
}

std::string NetnsLab::nft_ruleset(const std::string& host) {
  // The exit code is ignored, so on failure this returns nft's error text in place of the rules.
  return run_capture({kIp, "netns", "exec", ns(host), kNft, "list", "ruleset"}).second;
}

std::string NetnsLab::nat_unusable_reason() {
  // Cached even when it is empty, which means usable, so the probe namespace is made at most once
  // per lab.
  if (nat_unusable_) return *nat_unusable_;
  nat_unusable_.emplace();
  if (!unusable_.empty()) {
    *nat_unusable_ = unusable_;
  } else if (::access(kNft, X_OK) != 0) {
    *nat_unusable_ = "address translation needs nft (nftables), which is not installed";
  } else {
    // The same kind of rule a router gets, in a host of its own that goes again at once.
    const std::string probe = prefix_ + "natprobe";
    auto [rc, text] = run_capture({kIp, "netns", "add", probe});
    if (rc == 0) {
      std::tie(rc, text) = run_capture(
          {kIp, "netns", "exec", probe, kNft,
           "add table ip probe; add chain ip probe out { type nat hook postrouting priority srcnat; }; "
           "add rule ip probe out oifname \"lo\" masquerade"});
      remove_namespace(probe);
    }
    // rc and text come from the namespace add when that failed, otherwise from nft.
    if (rc != 0) *nat_unusable_ = "the kernel's address translation cannot be used here: " + text;
  }
  return *nat_unusable_;
}

bool NetnsLab::add_private_site(const std::string& host, const std::string& host_cidr, const std::string& router,
                                const std::string& inside_cidr, const std::string& outside_cidr,
                                const std::string& switch_host, const std::string& bridge) {
  if (!add_host(host) || !add_host(router)) return false;
  // The host end takes host_cidr, and the router end takes inside_cidr, which also serves as the
  // host's gateway.
  const auto inside = veth(host, host_cidr, router, inside_cidr);
  if (!inside) return false;
  // The router's outside end is a port on the shared bridge, with outside_cidr.
  const auto outside = port(router, outside_cidr, switch_host, bridge);
  if (!outside) return false;
  // Interface names are quoted, as nft expects for string matches.
  const auto in = "\"" + inside->b_end + "\"", out = "\"" + outside->a_end + "\"";
  const std::string t(kRouterTable);
  // Inbound packets that answer nothing are dropped before the router's connection tracking keeps
  // them: a kept one would take the outside port that the host's own packets would be sent from.
  const std::string rules =
      "add table " + t + "; " +
      "add chain " + t + " postrouting { type nat hook postrouting priority srcnat; policy accept; }; " +
      "add rule " + t + " postrouting oifname " + out + " masquerade; " +
      "add chain " + t + " forward { type filter hook forward priority filter; policy drop; }; " +
      "add rule " + t + " forward ct state established,related accept; " +
      "add rule " + t + " forward iifname " + in + " oifname " + out + " accept; " +
      "add chain " + t + " input { type filter hook input priority filter; policy drop; }; " +
      "add rule " + t + " input ct state established,related accept; " +
      "add rule " + t + " input iifname != " + out + " accept";
  const std::string inside_gateway = inside_cidr.substr(0, inside_cidr.find('/'));
  // ip_forward is set per namespace, here the router's only. Without it, forwarding stays off and
  // the forward chain never sees the host's packets.
  return run({"netns", "exec", ns(router), "/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}) &&
         nft(router, rules) && ip(host, {"route", "add", "default", "via", inside_gateway});
}

bool NetnsLab::add_forward_rule_first(const std::string& router, const std::string& rule) {
  // `insert` puts the rule at the head of the chain, ahead of the rule for established and related
  // traffic, so it applies to answers too.
  return nft(router, "insert rule " + std::string(kRouterTable) + " forward " + rule);
}

// Like exec_argv's callers expect, ip comes first as an absolute path, ready for execv.
std::vector<std::string> NetnsLab::exec_argv(const std::string& host, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {kIp, "netns", "exec", ns(host)});
  return argv;
}

}  // namespace tarvo::testing

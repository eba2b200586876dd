/*
 * Builds the hosts of NetnsLab by running iproute2's `ip` as a child process for each step and
 * capturing what it printed. Each host is a namespace named with the lab's prefix, which carries
 * this process's id, so a later run can tell a dead run's leftovers from a live lab and delete
 * them. Each builder goes through run, which prepends the `ip` path and, on a nonzero exit, keeps
 * the command line and output in error_ for last_error. Hosts are recorded as they are added, and
 * their namespaces are deleted in reverse order when the lab is destroyed.
 */
#include "netns_lab.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tarvo::testing {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr std::string_view kLabPrefix = "tvlab";

// Runs argv (argv[0] a path) and waits; the exit code and what it printed, both streams together.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv) {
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
  // Reads until end of file, which comes only once every holder of the write end has closed it;
  // the parent closed its own copy first, or this loop would never end. Output is drained before
  // waitpid, so a child that fills the pipe cannot stall.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL gives 137; an execv that failed gives 127 from the child's _exit.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// Kills whatever still runs inside the namespace, then removes it (its links go with it).
void remove_namespace(const std::string& ns) {
  // `ip netns pids` prints the ids of processes inside the namespace; each is killed before the
  // delete so nothing still runs in it.
  auto [rc, pids] = run_capture({kIp, "netns", "pids", ns});
  if (rc == 0) {
    std::istringstream in(pids);
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }
  run_capture({kIp, "netns", "delete", ns});
}

// Namespaces of labs whose test process is gone: tvlab<pid>-<host>.
void remove_stale_labs() {
  auto [rc, list] = run_capture({kIp, "netns", "list"});
  if (rc != 0) return;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    // Keeps the first word of the line, the name; for tvlab4321-a the prefix is skipped, strtol
    // reads 4321 and stops at the dash.
    const std::string ns = line.substr(0, line.find(' '));
    if (!ns.starts_with(kLabPrefix)) continue;
    const auto dash = ns.find('-');
    const long pid = std::strtol(ns.c_str() + kLabPrefix.size(), nullptr, 10);
    if (dash == std::string::npos || pid <= 0) continue;
    // Signal 0 only checks that the process exists; only ESRCH (gone) removes the namespace, while
    // EPERM (alive, other owner) leaves it alone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) remove_namespace(ns);
  }
}

}  // namespace

// With pid 4321 the prefix is tvlab4321-, so host a becomes namespace tvlab4321-a.
NetnsLab::NetnsLab() : prefix_(std::string(kLabPrefix) + std::to_string(::getpid()) + "-") {
  if (::access(kIp, X_OK) != 0) {
    unusable_ = "network namespaces need iproute2 (`ip`), which is not installed";
    return;
  }
  // Runs before the probe, so a probe that a killed run left behind is removed as well.
  remove_stale_labs();
  // A probe namespace tells whether this process may make them at all.
  const std::string probe = prefix_ + "probe";
  auto [rc, text] = run_capture({kIp, "netns", "add", probe});
  if (rc != 0) {
    unusable_ = "cannot make network namespaces here (needs root or CAP_SYS_ADMIN): " + text;
    return;
  }
  remove_namespace(probe);
}

NetnsLab::~NetnsLab() {
  // Reverse order of creation; remove_namespace also kills anything still running in each one.
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) remove_namespace(ns(*it));
}

std::string NetnsLab::ns(const std::string& host) const { return prefix_ + host; }

bool NetnsLab::run(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kIp);
  auto [rc, text] = run_capture(argv);
  if (rc == 0) return true;
  std::string cmd;
  // Joins the words with single spaces, giving e.g. "… netns add tvlab4321-a: <output>" in
  // last_error.
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  error_ = cmd + ": " + text;
  return false;
}

bool NetnsLab::add_host(const std::string& host) {
  // The host is recorded only once its namespace exists, so the destructor deletes only namespaces
  // this lab made; a failed loopback step still leaves it recorded for removal.
  if (!run({"netns", "add", ns(host)})) return false;
  hosts_.push_back(host);
  return ip(host, {"link", "set", "lo", "up"});
}

bool NetnsLab::ip(const std::string& host, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns(host)});
  return run(std::move(args));
}

// Names count up per lab: veth0, veth1, …; callers add a and b for the two ends.
std::string NetnsLab::next_link_name() { return "veth" + std::to_string(links_++); }

bool NetnsLab::connect(const std::string& a, const std::string& a_cidr, const std::string& b,
                       const std::string& b_cidr) {
  const auto name = next_link_name();
  const auto a_end = name + "a", b_end = name + "b";
  // Each end is created inside its host, then addressed and brought up; the chain stops at the
  // first failing step, whose error stays in last_error.
  return run({"link", "add", a_end, "netns", ns(a), "type", "veth", "peer", "name", b_end, "netns",
              ns(b)}) &&
         ip(a, {"addr", "add", a_cidr, "dev", a_end}) && ip(b, {"addr", "add", b_cidr, "dev", b_end}) &&
         ip(a, {"link", "set", a_end, "up"}) && ip(b, {"link", "set", b_end, "up"});
}

bool NetnsLab::add_bridge(const std::string& switch_host, const std::string& bridge) {
  return ip(switch_host, {"link", "add", bridge, "type", "bridge"}) &&
         ip(switch_host, {"link", "set", bridge, "up"});
}

bool NetnsLab::attach(const std::string& host, const std::string& cidr, const std::string& switch_host,
                      const std::string& bridge) {
  const auto name = next_link_name();
  const auto host_end = name + "a", port = name + "b";
  // The switch end becomes a port of the bridge and carries no address; only the host end does.
  return run({"link", "add", host_end, "netns", ns(host), "type", "veth", "peer", "name", port,
              "netns", ns(switch_host)}) &&
         ip(host, {"addr", "add", cidr, "dev", host_end}) && ip(host, {"link", "set", host_end, "up"}) &&
         ip(switch_host, {"link", "set", port, "master", bridge}) &&
         ip(switch_host, {"link", "set", port, "up"});
}

std::vector<std::string> NetnsLab::exec_argv(const std::string& host, std::vector<std::string> argv) const {
  // Prefixes `ip netns exec <namespace>`, so the command runs inside the host's network namespace.
  argv.insert(argv.begin(), {kIp, "netns", "exec", ns(host)});
  return argv;
}

}  // namespace tarvo::testing

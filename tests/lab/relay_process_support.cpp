/*
 * Helpers for tests that run programs as child processes. Child forks a program into its own
 * process group, sends its stdout and stderr to files named after it, and lets the test poll those
 * files, wait for the exit with a time limit, or kill the whole group. The rest are stand-alone
 * helpers. Some read /proc: TCP sockets, resident memory, open descriptors and CPU ticks of a pid.
 * Others make and compare deterministic file trees, poll a condition, pick a port, and edit the
 * JSON address records and event lines the programs print.
 */
#include "tarvo/testing/relay_process_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace tarvo::testing {

using nlohmann::json;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The socket inodes of the TCP table of the process's network namespace.
std::set<std::string> tcp_inodes(pid_t pid) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    // The first line of /proc/net/tcp is column titles, not a socket.
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string field;
      // Whitespace-split, the inode is the tenth column; field ends up holding it, and `if (s)`
      // keeps it only when all ten columns were read.
      for (int i = 0; i < 10 && s >> field; ++i) {
      }
      if (s) inodes.insert(field);
    }
  }
  return inodes;
}

}  // namespace

Child::Child(const fs::path& dir, const std::string& name, std::vector<std::string> argv)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // The files are truncated at each start, so out_text and err_text show only this run.
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Its own process group, so that a kill reaches what a wrapper such as `ip netns exec` runs.
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0) kill_now();
}

std::optional<int> Child::wait(std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // The child is reaped here and pid_ cleared, so the destructor does not kill a process that
    // has already ended.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // On timeout the child keeps running and pid_ stays set, so a later wait or kill_now still
    // reaches it.
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void Child::kill_now() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Child::out_text() const { return read_all(out_); }
std::string Child::err_text() const { return read_all(err_); }

std::string Child::first_line(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto text = out_text();
    // Only a whole line counts, so a line that is still being written is not returned.
    if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Empty both when the child ended without writing a line and on timeout; the exit status is
      // not kept.
      return {};
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

std::vector<json> Child::json_lines() const {
  std::istringstream in(out_text());
  std::vector<json> v;
  for (std::string l; std::getline(in, l);) {
    // The parse does not throw, so lines that are not JSON, such as plain log text, are skipped.
    auto j = json::parse(l, nullptr, false);
    if (!j.is_discarded()) v.push_back(std::move(j));
  }
  return v;
}

ScratchDir::ScratchDir(const std::string& tag) {
  // The counter keeps several dirs of one process apart, and the pid keeps runs apart:
  // "tarvo-x-4321-0", then "tarvo-x-4321-1".
  static int n = 0;
  path = fs::temp_directory_path() /
         ("tarvo-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(path);
  fs::create_directories(path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more check after the deadline, so a limit of 0 still tests once, and a condition met just
  // at the end still counts.
  return done();
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::uintmax_t received_so_far(const fs::path& dest) {
  std::uintmax_t largest = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dest / ".tarvo-partial", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".part") largest = std::max(largest, size_or_zero(it->path()));
  return largest;
}

std::uint16_t free_tcp_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

void write_tree(const fs::path& root, std::size_t big_file_bytes) {
  fs::create_directories(root / "docs" / "deeper");
  fs::create_directories(root / "empty folder");
  write_random_file(root / "big.bin", big_file_bytes, 1);
  write_random_file(root / "docs" / "a.txt", 1, 2);
  // One byte past 16 KiB, beside the 1-byte, 1 MiB and empty files. Each file has its own seed, so
  // no two have the same content.
  write_random_file(root / "docs" / "page.bin", 16 * 1024 + 1, 3);
  write_random_file(root / "docs" / "deeper" / "block.bin", 1 << 20, 4);
  std::ofstream(root / "docs" / "empty");
}

bool same_tree(const fs::path& a, const fs::path& b) {
  auto entries = [](const fs::path& root) {
    std::set<std::pair<std::string, bool>> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      out.emplace(fs::relative(e.path(), root).string(), e.is_directory());
    return out;
  };
  std::error_code ec;
  if (!fs::is_directory(a, ec) || !fs::is_directory(b, ec)) return false;
  const auto left = entries(a);
  // Compares relative paths together with the directory flag, so a file and a folder with the same
  // name differ; file contents are compared after that.
  if (left != entries(b)) return false;
  return std::all_of(left.begin(), left.end(), [&](const auto& e) {
    return e.second || same_file_bytes(a / e.first, b / e.first);
  });
}

std::size_t tcp_sockets_of(pid_t pid) {
  const auto inodes = tcp_inodes(pid);
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    // "socket:[12345]" has 8 characters before the number and 1 after it, which leaves "12345".
    n += inodes.count(target.substr(8, target.size() - 9));
  }
  return n;
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The search uses the last ')', since the command name in parentheses may itself contain one.
  if (text.rfind(')') == std::string::npos) return 0;
  // The fields after the command name in parentheses; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t ticks = 0;
  // ") " is skipped, so the first field read is field 3; fields 14 (utime) and 15 (stime) are
  // summed.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return ticks;
}

bool wait_for_tcp_socket(pid_t pid, std::chrono::seconds limit) {
  // Listening and connected sockets both count, so this returns once the process has any TCP
  // socket.
  for (const auto until = std::chrono::steady_clock::now() + limit; tcp_sockets_of(pid) == 0;) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

json with_relay(json addr, const std::string& relay_url) {
  const json via_relay{{"Relay", relay_url}};
  auto& addrs = addr["addrs"];
  // A missing "addrs" is null, which push_back turns into an array holding only the relay; a relay
  // that is already listed is not added twice.
  if (std::find(addrs.begin(), addrs.end(), via_relay) == addrs.end()) addrs.push_back(via_relay);
  return addr;
}

std::string relay_only_addr(const json& addr, const std::string& relay_url) {
  json out;
  // at() throws when "id" is missing, and every other address is dropped.
  out["id"] = addr.at("id");
  out["addrs"] = json::array({json{{"Relay", relay_url}}});
  return out.dump();
}

std::optional<json> completed_event(const std::vector<json>& lines) {
  // The search runs from the end, so of several completions the latest is returned.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->value("type", "") == "transfer_completed") return *it;
  return std::nullopt;
}

void write_random_file(const fs::path& p, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 15);
  std::ofstream f(p, std::ios::binary);
  for (std::size_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    // A block is 32768 words, 262144 bytes; every pass draws a full block but writes only what
    // remains, so equal seed and size give equal bytes.
    auto n = std::min(size - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

bool same_file_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    // A short read ends a stream; with unequal lengths the gcounts differ, and two empty files
    // compare as equal.
    if (x.gcount() != y.gcount() ||
        std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
      return false;
  }
  return x.eof() && y.eof();
}

}  // namespace tarvo::testing

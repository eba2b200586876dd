#pragma once
// Child processes for the relay's process tests: tarvo-relay and tarvo-node run as real programs,
// optionally inside a network namespace, with their output in files.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One child process; killed and reaped when it goes out of scope, however the test ends.
class Child {
 public:
  // Runs `argv` (argv[0] a path) with standard output and error in `dir`/`name`.out and .err.
  Child(const fs::path& dir, const std::string& name, std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal when killed), or nullopt when it did not end within `limit`.
  std::optional<int> wait(std::chrono::seconds limit = 120s);
  void kill_now();

  std::string out_text() const;
  std::string err_text() const;
  // The first line of standard output, waited for; empty when the child ended or the time ran out.
  std::string first_line(std::chrono::seconds limit = 30s);
  std::vector<nlohmann::json> json_lines() const;

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
};

// A scratch folder removed with everything in it at the end.
struct ScratchDir {
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  fs::path path;
};

// A TCP port on 127.0.0.1 that was free at the moment of asking.
std::uint16_t free_tcp_port();

// A file of `size` bytes drawn from a generator seeded with `seed`.
void write_random_file(const fs::path& p, std::size_t size, std::uint64_t seed);
// Whether the two files hold the same bytes, compared block by block (a byte-wise comparison takes
// minutes in a debug build).
bool same_file_bytes(const fs::path& a, const fs::path& b);

// A small tree of files of awkward sizes, an empty file and an empty folder among them.
void write_tree(const fs::path& root, std::size_t big_file_bytes);
// Whether the two trees hold the same names, kinds and bytes.
bool same_tree(const fs::path& a, const fs::path& b);

// Polls `done` every few milliseconds until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s);

// The file's size, 0 when it is not there.
std::uintmax_t size_or_zero(const fs::path& p);

// How much of the largest file being received into `dest` is there: a file not yet verified waits
// in the receiver's own folder under a name of its own, never at its final name.
std::uintmax_t received_so_far(const fs::path& dest);

// TCP sockets the process holds open now, of any state.
std::size_t tcp_sockets_of(pid_t pid);

// What the process holds and has used: resident memory in bytes, descriptors open, and user
// plus system CPU time in clock ticks.
std::uint64_t resident_bytes(pid_t pid);
std::size_t open_descriptors(pid_t pid);
std::uint64_t cpu_ticks(pid_t pid);

// Waits until the process holds a TCP socket (a node: its relay connection); false after `limit`.
bool wait_for_tcp_socket(pid_t pid, std::chrono::seconds limit = 30s);

// The address a node printed of itself, with the relay among its ways in.
nlohmann::json with_relay(nlohmann::json addr, const std::string& relay_url);

// A tarvo-node address that holds only the relay URL, for the node printed as `addr`.
std::string relay_only_addr(const nlohmann::json& addr, const std::string& relay_url);

// The last transfer_completed event among the lines, or nullopt.
std::optional<nlohmann::json> completed_event(const std::vector<nlohmann::json>& lines);

}  // namespace tarvo::testing

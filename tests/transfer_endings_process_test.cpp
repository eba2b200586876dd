// How transfers between two tarvo-node processes end other than by success: a cancel on either
// side, a receiver that cannot store the files, and the sender's progress on a slow link.

#include "tarvo/testing/netns_lab.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace tarvo::testing {
namespace {

using nlohmann::json;

// A tarvo-node process, in a host of a lab when one is given.
std::unique_ptr<Child> node(const fs::path& dir, const std::string& name, std::vector<std::string> args,
                            const NetnsLab* lab = nullptr, const std::string& host = {}) {
  args.insert(args.begin(), TARVO_NODE_BIN);
  if (lab) args = lab->exec_argv(host, std::move(args));
  return std::make_unique<Child>(dir, name, std::move(args));
}

// The address a serving node prints first.
std::string addr_of(Child& serve) {
  const auto first = serve.first_line();
  return first.empty() ? std::string() : json::parse(first).at("addr").dump();
}

// The transfer events of one direction that a node printed, of the given type (all when empty).
std::vector<json> events_of(const Child& c, const std::string& direction, const std::string& type = {}) {
  std::vector<json> out;
  for (auto& e : c.json_lines())
    if (e.value("direction", "") == direction && (type.empty() || e.value("type", "") == type))
      out.push_back(std::move(e));
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cancel on either side ends both within seconds, each saying who cancelled; the receiver keeps
// what it verified and no cut-off file.
TEST(TransferEndings, ACancelOnEitherSideEndsBothAndLeavesNoCutOffFile) {
  for (const bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "the sender cancels" : "the receiver cancels");
    ScratchDir scratch("ends-cancel");
    const auto dir = scratch.path;
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / "a.txt") << "first file\n";
    const std::size_t big = 512u << 20;
    write_random_file(dir / "src" / "z.bin", big, 5);
    auto serve = node(dir, "serve", {"serve", "--data", (dir / "r").string(), "--accept", (dir / "dest").string(), "--once"});
    const auto addr = addr_of(*serve);
    ASSERT_FALSE(addr.empty()) << serve->err_text();
    auto send = node(dir, "send", {"send", "--data", (dir / "s").string(), "--to", addr, (dir / "src").string()});

    // Mid-file, once the small file is verified. The file being received is kept under a name of
    // its own in the receiver's folder until it is verified.
    const auto cut = dir / "dest" / "src" / "z.bin";
    ASSERT_TRUE(eventually([&] {
      auto progress = events_of(*serve, "receive", "transfer_progress");
      return !progress.empty() && progress.back().at("files_done") == 1 &&
             received_so_far(dir / "dest") >= (64u << 20);
    }, 60s)) << serve->err_text();
    ASSERT_FALSE(fs::exists(cut)) << "the transfer ended before it could be cancelled";
    auto& canceller = by_sender ? *send : *serve;
    auto& other = by_sender ? *serve : *send;
    ::kill(canceller.pid(), SIGINT);

    EXPECT_EQ(canceller.wait(30s), 1);
    EXPECT_NE(canceller.err_text().find("transfer failed: Cancelled\n"), std::string::npos) << canceller.err_text();
    // The other side ends at once rather than after its wait for the sender.
    EXPECT_EQ(other.wait(30s), 1);
    const std::string who = by_sender ? "cancelled by the sender" : "cancelled by the receiver";
    EXPECT_NE(other.err_text().find("transfer failed: Cancelled(\"" + who + "\")"), std::string::npos)
        << other.err_text();
    auto ended = events_of(other, by_sender ? "receive" : "send", "transfer_failed");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].at("status"), (json{{"state", "cancelled"}, {"reason", who}}));

    EXPECT_EQ(read_text(dir / "dest" / "src" / "a.txt"), "first file\n");
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(dir / "dest" / ".tarvo-partial"));
  }
}

// Mounts of this process and its children only, undone at the end.
class PrivateMounts {
 public:
  PrivateMounts() {
    if (::geteuid() != 0) {
      unusable_ = "mounting a file system for the receiver needs root";
    } else if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unusable_ = std::string("cannot make a mount namespace here: ") + std::strerror(errno);
    }
  }
  ~PrivateMounts() { unmount_all(); }
  void unmount_all() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
  }
  const std::string& unusable_reason() const { return unusable_; }
  // A small memory file system at `at`.
  bool tmpfs(const fs::path& at, const std::string& options, unsigned long flags = 0) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
    mounted_.push_back(at);
    return true;
  }

 private:
  std::string unusable_;
  std::vector<fs::path> mounted_;
};

// A receiver that cannot store the files fails once, says why and what to do, and the sender ends
// with that reason instead of trying again and again.
TEST(TransferEndings, AReceiverThatCannotStoreTheFilesFailsOnceAndTheSenderEnds) {
  PrivateMounts mounts;
  if (!mounts.unusable_reason().empty()) GTEST_SKIP() << mounts.unusable_reason();
  struct Case {
    const char* name;
    std::function<bool(const fs::path& dest)> make;
    std::size_t bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"an immutable folder",
       [](const fs::path& dest) {
         fs::create_directories(dest);
         return std::system(("chattr +i " + dest.string() + " 2>/dev/null").c_str()) == 0;
       },
       1000, "Operation not permitted"},
      {"a read-only file system", [&](const fs::path& dest) { return mounts.tmpfs(dest, "size=1m", MS_RDONLY); },
       1000, "Read-only file system"},
      {"a full disk", [&](const fs::path& dest) { return mounts.tmpfs(dest, "size=4m"); }, 12u << 20,
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("ends-store");
    const auto dir = scratch.path;
    const auto dest = dir / "dest";
    // Undone before the scratch folder goes.
    struct Undo {
      PrivateMounts& mounts;
      fs::path dest;
      ~Undo() {
        (void)std::system(("chattr -i " + dest.string() + " 2>/dev/null").c_str());
        mounts.unmount_all();
      }
    } undo{mounts, dest};
    if (!c.make(dest)) {
      ADD_FAILURE() << "cannot make " << c.name << " here";
      continue;
    }
    fs::create_directories(dir / "src");
    write_random_file(dir / "src" / "single.bin", c.bytes, 9);
    auto serve = node(dir, "serve", {"serve", "--data", (dir / "r").string(), "--accept", dest.string()});
    const auto addr = addr_of(*serve);
    ASSERT_FALSE(addr.empty()) << serve->err_text();
    auto send = node(dir, "send", {"send", "--data", (dir / "s").string(), "--to", addr,
                                   (dir / "src" / "single.bin").string()});
    EXPECT_EQ(send->wait(60s), 1) << send->err_text();
    const std::string told = fmt::format(
        "the receiver cannot write to its folder: {}. Ask them to choose another folder in "
        "Settings.",
        c.reason);
    EXPECT_NE(send->err_text().find("transfer failed: Failed(\"" + told + "\")"), std::string::npos)
        << send->err_text();
    // One failure on each side.
    auto sent = events_of(*send, "send", "transfer_failed");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(eventually([&] { return !events_of(*serve, "receive", "transfer_failed").empty(); }, 10s));
    auto received = events_of(*serve, "receive", "transfer_failed");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(
        received[0].at("status"),
        (json{{"state", "failed"},
              {"reason", fmt::format("cannot write to {}: {}. Choose another folder in Settings.",
                                     dest.string(), c.reason)}}));
    serve->kill_now();
  }
}

// At 2 Mbit/s the sender's counter moves while the receiver's does, and never runs ahead of it by
// more than what is on its way.
TEST(TransferEndings, OnASlowLinkTheSendersProgressFollowsTheReceiver) {
  NetnsLab lab;
  if (auto why = lab.tc_unusable_reason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(lab.add_host("a")) << lab.last_error();
  ASSERT_TRUE(lab.tc("a", {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "2mbit", "burst", "160kb",
                           "latency", "400ms"}))
      << lab.last_error();
  ScratchDir scratch("ends-slow");
  const auto dir = scratch.path;
  // Files larger than a piece, more of them than a connection has pieces out: what kept the
  // sender's counter at 0 while its pieces waited in the connection's buffer.
  fs::create_directories(dir / "src");
  for (int i = 0; i < 8; ++i) write_random_file(dir / "src" / fmt::format("f{}.bin", i), 6u << 20, 20 + i);
  auto serve = node(dir, "serve", {"serve", "--data", (dir / "r").string(), "--accept", (dir / "dest").string()},
                    &lab, "a");
  const auto addr = addr_of(*serve);
  ASSERT_FALSE(addr.empty()) << serve->err_text();
  auto send = node(dir, "send", {"send", "--data", (dir / "s").string(), "--to", addr, (dir / "src").string()},
                   &lab, "a");

  auto latest = [](const Child& c, const std::string& direction) -> std::uint64_t {
    auto progress = events_of(c, direction, "transfer_progress");
    return progress.empty() ? 0 : progress.back().at("bytes_done").get<std::uint64_t>();
  };
  // What may be on its way: acknowledged by the receiver's transport but not yet stored, a piece
  // per file stream filling for a quarter of a second, and each side's last report (every 300 ms).
  const std::uint64_t in_flight = 2u << 20;
  std::uint64_t sent_when_received_2mib = 0;
  std::uint64_t most_ahead = 0;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    const auto received = latest(*serve, "receive");
    const auto sent = latest(*send, "send");
    most_ahead = std::max(most_ahead, sent > received ? sent - received : 0);
    if (received >= (2u << 20)) {
      sent_when_received_2mib = sent;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(sent_when_received_2mib, 1u << 20) << "the sender's counter stood still";
  EXPECT_LE(most_ahead, in_flight);
}

}  // namespace
}  // namespace tarvo::testing

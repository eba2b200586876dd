// The program as a user starts it: one copy per data folder, a second start that hands over, a
// copy killed hard that leaves nothing in the way, an end during a save, and the ways it refuses
// to start.

#include "file_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A private home for a program: its data, config and download folders.
struct Home {
  fs::path root;
  explicit Home(const std::string& name, bool notice_shown = true) {
    root = fs::temp_directory_path() / ("tarvo-program-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root);
    fs::create_directories(root / "data" / "com.vantorelle.tarvo");
    std::ofstream(root / "data" / "com.vantorelle.tarvo" / "settings.json")
        << R"({"api_base":"http://127.0.0.1:9","relays":[],"allow_public_relays":false,)"
        << R"("hide_notice_shown":)" << (notice_shown ? "true" : "false") << "}";
  }
  ~Home() { fs::remove_all(root); }
  fs::path data() const { return root / "data" / "com.vantorelle.tarvo"; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", root.string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"NO_COLOR", "1"}};
  }
};

// tarvo-desktop with its output in files.
class Program {
 public:
  Program(const Home& home, const std::string& name,
          std::map<std::string, std::optional<std::string>> extra_env = {})
      : out_(home.root / (name + ".out")), err_(home.root / (name + ".err")) {
    auto env = home.env();
    for (auto& [k, v] : extra_env) env[k] = v;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (auto& [k, v] : env) {
        if (v)
          ::setenv(k.c_str(), v->c_str(), 1);
        else
          ::unsetenv(k.c_str());
      }
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execl(TARVO_DESKTOP_BIN, TARVO_DESKTOP_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) kill_hard();
  }

  std::string output() const { return read(out_); }
  std::string errors() const { return read(err_); }

  // Waits for a text in the standard output; false if the program ended or time ran out first.
  bool wait_for(const std::string& text, std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (output().find(text) != std::string::npos) return true;
      if (pid_ < 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The exit status, or -1 when it did not end in time.
  int wait_exit(std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (pid_ < 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
};

constexpr const char* kRunning = "is running in the tray";

TEST(Program, SecondStartHandsOverAndAKilledCopyLeavesNothingInTheWay) {
  Home home("single");
  Program first(home, "first");
  ASSERT_TRUE(first.wait_for(kRunning)) << first.output() << first.errors();

  Program second(home, "second");
  EXPECT_EQ(second.wait_exit(), 0) << second.errors();
  EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();
  EXPECT_TRUE(first.wait_for("second start: popover shown")) << first.output();

  // Killed without a chance to clean up, the first copy leaves its socket and lock behind.
  first.kill_hard();
  Program third(home, "third");
  ASSERT_TRUE(third.wait_for(kRunning)) << third.output() << third.errors();

  // Another data folder is another program: both run side by side.
  Home other_home("other");
  Program other(other_home, "other");
  EXPECT_TRUE(other.wait_for(kRunning)) << other.output() << other.errors();
  EXPECT_TRUE(third.wait_for(kRunning));
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ended by the session (SIGTERM) the moment it starts saving that the tray notice was shown: the
// save finishes first. A save cut off by a crash is cleared at the next start.
TEST(Program, AnEndDuringASaveLetsItFinishAndALeftoverIsClearedAtStart) {
  Home home("saving", false);
  {
    tarvo::testing::FileWatch saving(home.data(), "settings.json.tmp");
    Program p(home, "p");
    ASSERT_TRUE(saving.wait(60s)) << p.output() << p.errors();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 128 + SIGTERM) << p.errors();
  }
  EXPECT_FALSE(fs::exists(home.data() / "settings.json.tmp"));
  EXPECT_NE(read_text(home.data() / "settings.json").find(R"("hide_notice_shown": true)"),
            std::string::npos);

  std::ofstream(home.data() / "settings.json.tmp") << R"({"hide_notice_sh)";
  Program again(home, "again");
  ASSERT_TRUE(again.wait_for(kRunning)) << again.output() << again.errors();
  EXPECT_FALSE(fs::exists(home.data() / "settings.json.tmp"));
}

TEST(Program, RefusesToStartWithoutADisplayInOneLine) {
  Home home("nodisplay");
  Program p(home, "p", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
  EXPECT_EQ(p.wait_exit(), 1);
  auto err = p.errors();
  EXPECT_NE(err.find("no display"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Program, AFailedSetUpEndsTheProgramWithItsReason) {
  Home home("badidentity");
  std::ofstream(home.data() / "identity.key") << "not a key";
  Program p(home, "p");
  EXPECT_EQ(p.wait_exit(), 1) << p.output();
  EXPECT_NE(p.errors().find("set-up failed"), std::string::npos) << p.errors();
  EXPECT_EQ(p.output().find(kRunning), std::string::npos);
}

}  // namespace

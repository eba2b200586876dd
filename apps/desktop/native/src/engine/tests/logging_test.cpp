/*
 * Checks that the desktop log writes to standard output, with colour unless NO_COLOR is set to a
 * non-empty value, and writes nothing to standard error. Each case re-runs this test binary as a
 * child process that runs only DesktopLogging.Child, and the parent captures the child's two
 * streams through pipes. The child test skips unless TARVO_LOG_CHILD is set, so a normal run
 * leaves it alone.
 */
#include "tarvo/desktop/engine/logging.hpp"
#include "tarvo/base/log.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// What a fresh process writes to standard output and standard error when it sets up the desktop
// log and writes one warning.
struct Output {
  std::string out, err;
};

// Reads until end of file or an error, then closes the descriptor. End of file comes only after
// every write end is closed.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs the child test below in a fresh process of this binary.
Output log_in_child(const char* no_color) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A null pointer unsets NO_COLOR, and any other value is set as given, the empty string
    // included. SPDLOG_LEVEL is cleared so the environment cannot change the level.
    if (no_color)
      ::setenv("NO_COLOR", no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    ::unsetenv("SPDLOG_LEVEL");
    ::setenv("TARVO_LOG_CHILD", "1", 1);
    ::execl("/proc/self/exe", "logging-child", "--gtest_filter=DesktopLogging.Child", "--gtest_color=no",
            static_cast<char*>(nullptr));
    // Reached only if execl fails.
    std::_Exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Output o{drain(out[0]), drain(err[0])};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failing child's output is printed with the failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << o.out << o.err;
  return o;
}

}  // namespace

TEST(DesktopLogging, Child) {
  if (!std::getenv("TARVO_LOG_CHILD")) GTEST_SKIP() << "run by the test below";
  tarvo::desktop::init_desktop_logging();
  tarvo::base::logger("tarvo_desktop_lib::engine")->warn("saving settings: x");
  tarvo::base::logger("tarvo_desktop_lib::engine")->flush();
}

TEST(DesktopLogging, WritesToStandardOutputColouredUnlessNoColorIsSet) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  // Unset and empty NO_COLOR both keep colour, and only "1" turns it off.
  for (auto [no_color, coloured] : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    auto o = log_in_child(no_color);
    EXPECT_NE(o.out.find("tarvo_desktop_lib::engine: saving settings: x"), std::string::npos) << o.out;
    // "\x1b[" begins an ANSI escape sequence, so its presence means coloured output.
    EXPECT_EQ(o.out.find("\x1b[") != std::string::npos, coloured) << (no_color ? no_color : "unset");
    EXPECT_EQ(o.err, "");
  }
}

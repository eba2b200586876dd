/*
 * Checks in a forked child, while a runtime thread keeps logging, that end_process exits with the
 * given status, writes out the line logged just before, and runs no static destructors.
 */
#include "run.hpp"

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvo::shell {
namespace {

// Aborts if static destructors run: ending the process must skip them.
struct Tripwire {
  ~Tripwire() { std::abort(); }
};

TEST(EndProcess, FlushesTheLogAndSkipsStaticDestructorsWhileTheRuntimeWorks) {
  // The pid keeps parallel runs of this test from sharing a file.
  const auto out = std::filesystem::temp_directory_path() / ("tarvo-end-process-" + std::to_string(::getpid()));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    // A function-local static is destroyed at a normal exit, so its abort would turn that exit
    // into a signal.
    static Tripwire tripwire;
    base::init_logging("tarvo_desktop=info", base::LogOutput::standard_output);
    auto* runtime = new base::Runtime(1);
    // A runtime thread that keeps logging while the process ends.
    base::spawn(runtime->executor(), []() -> base::Task<void> {
      for (;;) {
        base::logger("tarvo_desktop::test")->info("working");
        co_await base::sleep(std::chrono::microseconds(100));
      }
    }());
    base::logger("tarvo_desktop::test")->info("last words");
    end_process(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A signal here means the tripwire fired or the exit crashed.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Finding the line shows the log was flushed before the process ended.
  EXPECT_NE(text.find("last words"), std::string::npos) << text;
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace tarvo::shell

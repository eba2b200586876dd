/*
 * Tests that lock_identity allows one holder per data folder. A second lock fails, from the same
 * process or from a forked child, with a message naming the folder. A missing folder is created,
 * and the lock is freed when its holder is destroyed.
 */
#include "tarvo/core/identity/identity_lock.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarvo::core;

namespace {

TEST(IdentityLock, OneHolderPerDataFolderUntilItIsGone) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarvo-lock-{}", ::getpid());
  fs::remove_all(dir);
  const std::string busy = fmt::format("another Tarvo is running with the data folder {}", dir.string());
  {
    auto first = lock_identity(dir / "nested");  // a missing folder is made
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_TRUE(fs::is_directory(dir / "nested"));

    auto held = lock_identity(dir);
    ASSERT_TRUE(held) << held.error().chain();
    auto second = lock_identity(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), busy);

    // Another process is refused as well.
    const pid_t child = ::fork();
    // The child exits with 3 when refused. _exit skips the test framework's teardown in the child.
    if (child == 0) _exit(lock_identity(dir) ? 0 : 3);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
  // The lock goes with its holder.
  EXPECT_TRUE(lock_identity(dir));
  fs::remove_all(dir);
}

}  // namespace

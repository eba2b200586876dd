/*
 * Checks that close_all_on_exec sets FD_CLOEXEC on an open file and on both ends of a socket pair,
 * and leaves the flags of standard error as they were.
 */
#include "tarvo/desktop/lib/close_on_exec.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool marked(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(CloseAllOnExec, MarksFilesAndSocketsButNotTheStandardStreams) {
  const int file = ::open("/dev/null", O_RDONLY);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_GE(file, 0);
  // Fresh descriptors must start unmarked, so that the check after the call shows the call set the
  // flag.
  for (int fd : {file, pair[0], pair[1]}) ASSERT_FALSE(marked(fd));
  // Standard error's flags are kept to compare after the call, not assumed to be clear.
  const int err_flags = ::fcntl(2, F_GETFD);

  tarvo::desktop::close_all_on_exec();

  for (int fd : {file, pair[0], pair[1]}) {
    EXPECT_TRUE(marked(fd)) << fd;
  }
  EXPECT_EQ(::fcntl(2, F_GETFD), err_flags);
  for (int fd : {file, pair[0], pair[1]}) ::close(fd);
}

}  // namespace

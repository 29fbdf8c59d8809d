#include "core/common/task/runtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace core::common::task {
namespace {

// Writes and splices into a socket whose peer is gone must come back as EPIPE, never as a
// signal that ends the process.
TEST(Runtime, AWriteToAGonePeerIsAnErrorNotASignal) {
  (void)Runtime::Get();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  const char byte = 'x';
  EXPECT_EQ(::write(fds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
}

}  // namespace
}  // namespace core::common::task

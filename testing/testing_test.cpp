/*
 * Checks that a peer process ends with its owner: first when the owning object goes out of scope,
 * then when the whole test process is killed. Both tests take the child's pid from the owner and
 * look it up under /proc afterwards to see whether it still runs.
 */
#include "testing/testing.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

// Gone, or a zombie waiting for whoever inherited it.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  // The command name stands in parentheses and may contain ')' itself, so the last one marks its
  // end: in "12 (sleep) Z 1" the three characters from there are ") Z".
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

TEST(Peer, RunsAndStopsWithItsOwner) {
  Peer missing({"vorla-no-such-program"});
  EXPECT_EQ(missing.Pid(), -1);
  EXPECT_FALSE(missing.Running());

  pid_t pid = -1;
  {
    Peer sleeper({"sleep", "1000"});
    pid = sleeper.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(sleeper.Running());
  }
  EXPECT_TRUE(gone(pid));
}

// A test process that dies without running its destructors takes its peers along.
TEST(Peer, DiesWithACrashedTestProcess) {
  // The forked child has its own copy of memory, so the peer's pid has to come back through a
  // pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    Peer sleeper({"sleep", "1000"});
    const pid_t pid = sleeper.Pid();
    (void)!::write(report[1], &pid, sizeof pid);
    ::raise(SIGKILL);
  }
  ::close(report[1]);
  pid_t peer = -1;
  const ssize_t n = ::read(report[0], &peer, sizeof peer);
  ::close(report[0]);
  int status = 0;
  ::waitpid(test, &status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof peer));
  ASSERT_GT(peer, 0);
  bool died = false;
  // The peer's death follows that of its parent with some delay, hence up to 500 looks 20 ms
  // apart, about 10 seconds.
  for (int i = 0; i < 500 && !died; ++i) {
    died = gone(peer);
    if (!died) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(died) << "peer " << peer << " outlived its test process";
  if (!died) ::kill(peer, SIGKILL);
}

}  // namespace
}  // namespace testing_support

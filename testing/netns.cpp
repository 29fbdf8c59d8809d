/*
 * Runs the current gtest again in a child process under unshare, with an environment variable
 * telling the child that it is the inner side. Commands go through the shell by way of one popen
 * helper, and their output ends up in the gtest failure when they exit non-zero. InnerNetns forks
 * a process that only sleeps in a fresh network namespace. Its pid is the handle by which nsenter,
 * /proc and setns reach that namespace until the destructor kills it.
 */
#include "testing/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace testing_support {

namespace {

constexpr const char* kMarker = "VORLA_TEST_IN_NETNS";

// Runs command through the shell and returns its exit status and combined output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  // A command killed by a signal has no exit status and is reported as -1, the same as a failed
  // popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

bool InNetns() { return std::getenv(kMarker) != nullptr; }

namespace {

void rerunUnshared(const std::string& flags) {
  if (!RequireProgram("unshare", "util-linux")) return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite.Name selects just this test, so the child does not run the rest of the binary.
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Resolved here because /proc/self inside the shell command would mean another process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The marker is set for unshare and inherited by the test binary, where InNetns() is then true
  // and the body runs instead of starting another child.
  auto [code, out] =
      run(std::string(kMarker) + "=1 unshare " + flags + " '" + self + "' --gtest_filter='" + filter + "'");
  if (code != 0) ADD_FAILURE() << "the test failed inside its namespace (unshare " << flags << "):\n" << out;
}

}  // namespace

void RerunInNetns() { rerunUnshared("-rn"); }
void RerunInUserns() { rerunUnshared("-r"); }

bool Sh(const std::string& command) {
  auto [code, out] = run(command);
  if (code != 0) ADD_FAILURE() << "`" << command << "` failed (" << code << "):\n" << out;
  return code == 0;
}

InnerNetns::InnerNetns() {
  if (!RequireProgram("nsenter", "util-linux")) return;
  const pid_t pid = ::fork();
  // When exec fails, _exit keeps the child from going on as a second copy of the test or flushing
  // stdio buffers copied from the parent.
  if (pid == 0) {
    ::execlp("unshare", "unshare", "-n", "sleep", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Ready once the holder has its own namespace.
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  // Until unshare has acted, the child's link still equals ours, so the pid alone proves nothing.
  // 500 tries 10 ms apart give it about five seconds.
  for (int i = 0; i < 500 && !ready_; ++i) {
    const auto its = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/ns/net", ec);
    // A failed read yields an empty path, which also differs from own, hence the check of ec.
    ready_ = !ec && its != own;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready_) ADD_FAILURE() << "the inner network namespace did not come up";
}

InnerNetns::~InnerNetns() {
  // kill() with -1 would signal every process this one may signal, so an unset pid must stop here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string InnerNetns::Pid() const { return std::to_string(pid_); }

std::string InnerNetns::Run(const std::string& command) const {
  // The single quotes leave $ and && to the inner sh, so command itself must contain no single
  // quote.
  return "nsenter -t " + Pid() + " -n sh -c '" + command + "'";
}

bool InnerNetns::EnterThisThread() const {
  const int fd = ::open(("/proc/" + Pid() + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread, and the thread stays there after the descriptor is
  // closed.
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testing_support

/*
 * Starts programs with posix_spawnp and collects how they ended. Wait and Capture both go through
 * spawn and then waitFor, so a child that was started is also reaped; Capture reads the child's
 * output through a pipe in between. Run and Output build on these two and turn any ending other
 * than exit code 0 into an error worded by Describe.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "util/exec/exec.hpp"

extern char** environ;

namespace tray::util::exec {

using core::common::format::Sprintf;

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Moving empties the source, and declaring this constructor removes copying, so a descriptor is
  // not closed by two owners.
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<Exit> waitFor(pid_t pid) {
  int status = 0;
  // A signal arriving in this process can interrupt the wait, which is then repeated. A child that
  // exits with 2 gives Code 2 and Signal 0; one killed by signal 9 leaves Code at -1, so Ok() is
  // false.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(Sprintf("wait: %s", std::strerror(errno)));
  }
  Exit e;
  if (WIFEXITED(status)) {
    e.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.Signal = WTERMSIG(status);
  }
  return e;
}

// Starts argv with its standard output on outFd when that is not -1.
Result<pid_t> spawn(const std::vector<std::string>& argv, int outFd) {
  // Also guards the callers: Run and Output use argv[0] in their messages only after a start that
  // passed this test.
  if (argv.empty() || argv[0].empty()) return core::Fail(std::string("start: no program"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the call; the list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made in the child does not inherit close-on-exec, so its standard output
  // survives while the pipe's own descriptors close.
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, so rc is used here and not errno.
  if (rc != 0) return core::Fail(core::common::utils::PathError("start", argv[0], rc).Message());
  return pid;
}

}  // namespace

Result<Exit> Wait(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1);
  if (!pid) return core::Fail(pid.error());
  return waitFor(*pid);
}

Result<Captured> Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(Sprintf("pipe: %s", std::strerror(errno)));
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  auto pid = spawn(argv, writeEnd.get());
  // The parent's copy of the write end must go before the reading starts; while it is open, read
  // would never report the end of the output.
  writeEnd.reset();
  if (!pid) return core::Fail(pid.error());
  Captured c;
  char buf[4096];
  for (;;) {
    // Reads before waiting: a child that writes more than the pipe holds would block, and a wait
    // placed first would never return.
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      c.Out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto exit = waitFor(*pid);
  if (!exit) return core::Fail(exit.error());
  c.Ended = *exit;
  return c;
}

std::string Describe(const std::string& name, const Exit& exit) {
  // The signal is tested first because Code is just the placeholder -1 in that case.
  if (exit.Signal != 0) return Sprintf("%s was ended by signal %d", name, exit.Signal);
  return Sprintf("%s ended with exit code %d", name, exit.Code);
}

Status Run(const std::vector<std::string>& argv) {
  auto exit = Wait(argv);
  if (!exit) return core::Fail(exit.error());
  if (!exit->Ok()) return core::Fail(Describe(argv[0], *exit));
  return {};
}

Result<std::string> Output(const std::vector<std::string>& argv) {
  auto c = Capture(argv);
  if (!c) return core::Fail(c.error());
  if (!c->Ended.Ok()) return core::Fail(Describe(argv[0], c->Ended));
  return std::move(c->Out);
}

}  // namespace tray::util::exec

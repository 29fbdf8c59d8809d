#include "testing/testing.hpp"

#include <cstdio>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

// True when port can be bound on 127.0.0.1 for this kind of socket right now.
bool bindable(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Ports handed out lie below the kernel's ephemeral range, so a listener on port 0 (or an
// outgoing connection) never lands on one; a counter shared by every test process on the
// machine through a locked file hands each port out once per round.
constexpr uint16_t kFirstPort = 20000, kLastPort = 32000;

}  // namespace

uint16_t FreePort(bool udp) {
  const std::string path = (std::filesystem::temp_directory_path() / "vorla-test-ports").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return 0;
  }
  ::flock(fd, LOCK_EX);
  uint32_t next = 0;
  if (::pread(fd, &next, sizeof next, 0) != sizeof next || next < kFirstPort || next > kLastPort) {
    // A fresh counter starts at a point that depends on the process, so runs do not all
    // begin with the same ports.
    next = kFirstPort + static_cast<uint32_t>(::getpid()) % (kLastPort - kFirstPort);
  }
  uint16_t port = 0;
  for (uint32_t tries = 0; tries <= kLastPort - kFirstPort && port == 0; ++tries) {
    const auto candidate = static_cast<uint16_t>(next);
    next = next >= kLastPort ? kFirstPort : next + 1;
    if (bindable(candidate, SOCK_STREAM) && (!udp || bindable(candidate, SOCK_DGRAM))) port = candidate;
  }
  (void)!::pwrite(fd, &next, sizeof next, 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (port == 0) ADD_FAILURE() << "no free port between " << kFirstPort << " and " << kLastPort;
  return port;
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool RequireProgram(const std::string& program, const std::string& package) {
  std::string cmd = "command -v " + program + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) return true;
  ADD_FAILURE() << program << " is missing: install the Debian package " << package << " (scripts/setup does)";
  return false;
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

namespace {

// The file a program name runs, searched on PATH as a shell would; empty when there is none.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

Peer::Peer(std::vector<std::string> argv) {
  if (argv.empty()) return;
  const std::string program = findProgram(argv[0]);
  if (program.empty()) return;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The peer dies with the test process, so a
    // test that crashes leaves no peer running; the parent may have gone before the request
    // was made.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0 && in != 0) {
      ::dup2(in, 0);
      ::close(in);
    }
    ::execv(program.c_str(), args.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      ::waitpid(pid, nullptr, 0);  // exec failed: nothing runs
    } else {
      pid_ = pid;
    }
  }
  ::close(report[0]);
}

Peer::~Peer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool Peer::Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorla-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(Join(name)).parent_path());
  std::ofstream(Join(name), std::ios::binary) << content;
}

}  // namespace testing_support

/*
 * Runs the core as a child process whose output is appended to a log file, and offers the socket,
 * shell and HTTP helpers that tests drive it with. The constructor writes the profile and forks;
 * tests then poll the log or the controller port, send signals and wait for the exit. pid_ and
 * exit_ carry the process state: once Wait has reaped the child, exit_ is set and nothing signals
 * that pid again.
 */
#include "testing/core_runner.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/common/format/format.hpp"
#include "testing/rest_client.hpp"

namespace testing_support {

using core::common::format::Sprintf;

const std::string CoreRunner::kNoGeoDownload =
    "geox-url: {geoip: 'http://127.0.0.1:9/GeoIP.dat', mmdb: 'http://127.0.0.1:9/Country.mmdb', "
    "geosite: 'http://127.0.0.1:9/GeoSite.dat'}\n";

// dir is kept by reference, so the TempDir must outlive the runner.
CoreRunner::CoreRunner(const std::string& runner, const TempDir& dir, const std::string& profile) : dir_(dir) {
  WriteProfile(profile);
  const std::string log = dir_.Join("runner.log");
  // Emptied before the start, so a wait never reads what an earlier runner left.
  dir_.Write("runner.log", "");
  std::vector<std::string> argv = {runner, "-d", Home(), "-f", ProfilePath()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard input comes from /dev/null, so the runner sees end of file instead of sharing the
    // test's input.
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // A failed fork leaves -1 here and Started() false. A failed exec still counts as started and
  // shows up as exit code 127 from Wait.
  pid_ = pid;
}

CoreRunner::~CoreRunner() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void CoreRunner::WriteProfile(const std::string& profile) const { dir_.Write("profile.yaml", profile); }

// An ended runner that Wait has not reaped yet still accepts signals, so true does not prove that
// it is running.
bool CoreRunner::Signal(int sig) const { return pid_ > 0 && !exit_ && ::kill(pid_, sig) == 0; }

// The first exit code is remembered and returned by later calls. A timeout leaves the runner
// running, and a limit of zero makes a single check.
std::optional<int> CoreRunner::Wait(std::chrono::milliseconds limit) {
  if (exit_ || pid_ <= 0) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string CoreRunner::Log() const {
  std::ifstream in(dir_.Join("runner.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each round reads the whole log again and counts from its start, so earlier occurrences count
// too. To await a message that a reload prints a second time, pass count 2.
bool CoreRunner::WaitLog(const std::string& text, std::chrono::milliseconds limit, int count) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string log = Log();
    int seen = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The command's exit status is dropped, and a failed popen looks like a command that printed
// nothing.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

int ConnectLoopback(uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A read that passes this limit returns -1, which ReadUpTo takes as the end and ReadToEnd as a
  // failure.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int SocksConnect(uint16_t proxyPort, uint16_t port, int receiveBuffer) {
  const int fd = ConnectLoopback(proxyPort, receiveBuffer);
  if (fd < 0) return -1;
  const unsigned char hello[] = {5, 1, 0};
  // Version 5, CONNECT, reserved, IPv4, then the address and the port with its high byte first:
  // 8080 is 0x1F90, sent as 31, 144.
  const unsigned char req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
  // The length is given because the expected answer holds a zero byte, where a plain literal would
  // end. Reading just 2 and later 10 bytes leaves any tunnelled data in the socket for the caller.
  bool ok = ::write(fd, hello, sizeof hello) == sizeof hello && ReadUpTo(fd, 2) == std::string("\x05\x00", 2) &&
            ::write(fd, req, sizeof req) == sizeof req;
  if (ok) {
    // A reply with an IPv4 address is 4 + 4 + 2 = 10 bytes; its second byte is 0 on success.
    const std::string reply = ReadUpTo(fd, 10);
    ok = reply.size() == 10 && reply[1] == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadUpTo(int fd, size_t n) {
  std::string got;
  std::array<char, 4096> buf;
  while (got.size() < n) {
    // The request is capped at what is still missing, so bytes after the n-th stay unread.
    const ssize_t r = ::read(fd, buf.data(), std::min(buf.size(), n - got.size()));
    if (r <= 0) break;
    got.append(buf.data(), static_cast<size_t>(r));
  }
  return got;
}

std::optional<std::string> ReadToEnd(int fd) {
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return got;
    if (n < 0) return std::nullopt;
    got.append(buf.data(), static_cast<size_t>(n));
  }
}

std::string EchoOver(int fd, const std::string& text) {
  // All of text is written before anything is read, so it should fit the socket buffers along the
  // way. A short write counts as a failure.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  return ReadUpTo(fd, text.size());
}

bool RequireCurlAndDig() { return RequireProgram("curl", "curl") && RequireProgram("dig", "bind9-dnsutils"); }

std::string CurlVia(const std::string& proxy, const std::string& url) {
  // Sprintf turns %% into one %, so curl gets %{http_code} and fills in the status itself. The
  // proxy is unquoted and the URL in single quotes, so neither may hold characters that break out
  // of that.
  return Shell(Sprintf("curl -s -m 8 -x %s -w '\\n%%{http_code}' '%s' 2>/dev/null", proxy, url));
}

std::string DigAt(uint16_t port, const std::string& name) {
  // Standard error is merged in, so dig's complaints can appear among the result lines.
  return Shell(Sprintf("dig @127.0.0.1 -p %d %s A +short +time=3 +tries=2 2>&1", port, name));
}

std::string ProfileHead(uint16_t mixed, uint16_t controller) {
  // The last piece ends with a newline, so a test can append more profile lines directly.
  return Sprintf("mixed-port: %d\nexternal-controller: 127.0.0.1:%d\nlog-level: info\n%s", mixed, controller,
                 CoreRunner::kNoGeoDownload);
}

::testing::AssertionResult CoreRunning(const CoreRunner& core, uint16_t controller) {
  if (!core.WaitLog("[Runner] core running") || !WaitForPort(controller)) {
    return ::testing::AssertionFailure() << core.Log();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ConnectionIds(uint16_t controller, const std::vector<std::string>& texts) {
  const auto r = HttpCall(controller, "GET", "/connections");
  std::vector<std::string> ids;
  // One tracker object per entry of "connections"; each starts with its "id".
  const std::string head = "{\"id\":\"";
  for (size_t at = r.body.find(head); at != std::string::npos;) {
    // An entry runs from its head to the next one; the last runs to the end of the body and so
    // includes what follows the list. With no texts given, every id is returned.
    const size_t next = r.body.find(head, at + 1);
    const std::string one = r.body.substr(at, next == std::string::npos ? std::string::npos : next - at);
    bool all = true;
    for (const auto& t : texts) all = all && one.find(t) != std::string::npos;
    // The head is 7 characters long. In {"id":"a1", the closing quote is at 9, so 9 - 7 = 2
    // characters are taken: a1.
    if (all) ids.push_back(one.substr(head.size(), one.find('"', head.size()) - head.size()));
    at = next;
  }
  return ids;
}

}  // namespace testing_support

#include "app/bugger.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/bridge/mq/mq.hpp"
#include "common/state.hpp"
#include "core/common/format/format.hpp"
#include "core/log/log.hpp"
#include "log/log.hpp"
#include "util/common/path.hpp"

extern char** environ;

namespace tray::app {

namespace {

using core::common::errors::Error;
using core::common::format::Errorf;

constexpr std::string_view kTag = "bugger";

// The application key, built at run time from three pieces.
std::string appKey() { return core::common::format::Sprintf("%s-%s-%s", "vorla", "tiko", "bugger"); }

// The copy's standard error, copied through; remembers whether it showed a crash.
struct stderrCopier {
  int fd;
  std::atomic<bool> crashed{false};
  std::atomic<bool> done{false};
  std::string tail;  // the last bytes read, so a crash text cut between two reads is still seen

  void run() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(STDERR_FILENO, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += w;
      }
      tail.append(buf, static_cast<size_t>(n));
      if (LooksLikeCrash(tail)) crashed = true;
      if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
    ::close(fd);
    done = true;
  }
};

// The before-notify step: the report's user is the machine, and the marker goes.
void beforeNotify() {
  std::error_code ec;
  std::filesystem::remove(MarkerFile(), ec);
}

}  // namespace

std::string AppVersion() { return core::common::format::Sprintf("%s-%s", "v0.2.2", ""); }

std::string MarkerFile() { return util::common::ExeDir() + "/bugger.lock"; }

Result<std::string> ProtectedID(const std::string& machineIdFile, std::string_view key) {
  std::ifstream in(machineIdFile);
  std::string id;
  if (!in || !std::getline(in, id)) return std::unexpected(Errorf("cannot read %s", machineIdFile));
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r')) id.pop_back();
  if (id.empty()) return std::unexpected(Errorf("%s is empty", machineIdFile));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), reinterpret_cast<const unsigned char*>(key.data()),
           key.size(), mac, &len) == nullptr) {
    return std::unexpected(Errorf("hmac failed"));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::string MachineID() {
  static const std::string id = [] {
    auto r = ProtectedID("/etc/machine-id", appKey());
    if (!r) r = ProtectedID("/var/lib/dbus/machine-id", appKey());
    return r ? *r : std::string("anonymous");
  }();
  return id;
}

bool LooksLikeCrash(std::string_view text) {
  for (std::string_view mark : {"terminate called", "Segmentation fault", "AddressSanitizer",
                                "runtime error:", "panic:", "fatal error:", "Aborted"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

int Supervise(const std::string& exe, const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // Everything the copy needs is made before the fork: after it only plain system calls run.
  std::vector<std::string> argStore;
  argStore.push_back(exe);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string marker = core::common::format::Sprintf("%s=", kSupervisedEnv);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(marker)) envStore.emplace_back(*e);
  }
  envStore.push_back(marker + "1");
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    // The copy ends when the supervisor does, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(pipefd[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  auto copier = std::make_shared<stderrCopier>();
  copier->fd = pipefd[0];
  std::thread copy([copier] { copier->run(); });

  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&wanted, s);
  int status = 0;
  // SIGCHLD may be taken by a thread that does not block it, so the copy's end is also polled.
  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    const int sig = ::sigtimedwait(&wanted, nullptr, &tick);
    if (sig <= 0 || sig == SIGINT || sig == SIGCHLD) continue;  // an interrupt reaches the copy from the terminal
    ::kill(pid, sig);
  }
  // The copier ends at the pipe's end; a program the copy started may still hold the pipe, so
  // it is waited for a moment only.
  for (int i = 0; i < 100 && !copier->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  copy.detach();
  if (copier->crashed || WIFSIGNALED(status)) {
    beforeNotify();
    // No project key: the crash stays on this machine.
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

void InitBugReporter(const std::vector<std::string>& args) {
  if (common::DebugMode) {
    log::Infoln("[app] skipped init bug reporter");
    return;
  }
  std::error_code ec;
  std::filesystem::remove(MarkerFile(), ec);
  bridge::mq::WriteMsg(kTag, "initializing the bug reporter");
  const std::string id = MachineID();
  if (id == "anonymous") {
    bridge::mq::WriteMsg(kTag, "cannot generate protected machine id: %v", "no machine identifier");
  } else {
    bridge::mq::WriteMsg(kTag, "the machine id has been generated: %s", id);
  }
  bridge::mq::WriteMsg(
      kTag, "initialized the bug reporter: %s",
      core::common::format::Sprintf("appVersion: [%s], stage: [%s], machineId: [%s]", AppVersion(), kReleaseStage, id));
  if (std::getenv(std::string(kSupervisedEnv).c_str()) == nullptr) {
    const int code = Supervise(util::common::ExePath(), args);
    if (code >= 0) {
      core::log::Flush();
      std::_Exit(code);
    }
    log::Errorln("[bugger] cannot start the supervised copy: %v", Error(std::strerror(errno)));
  }
  // The marker is written empty once the reporter is set up.
  const int fd = ::open(MarkerFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace tray::app

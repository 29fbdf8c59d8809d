// The real program, started as a user starts it: from a directory of its own, supervised,
// ended by SIGTERM.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/utils/file.hpp"
#include "testing/core_runner.hpp"
#include "testing/http_server.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const std::string& path) { return core::common::utils::ReadFile(path).value_or(""); }

// Port 0 in the zeroed address makes the kernel choose a free port, which getsockname reads back.
// The socket is closed again so that the program can bind the number itself.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The program copied with its geodata into a fresh directory, started there.
class Program {
 public:
  // The three geodata files must lie beside the built program; if one is missing, place throws and
  // the test fails before anything is started.
  Program() {
    place(VORLA_PROGRAM_PATH, dir_.Join("vorla-tiko"));
    const fs::path built = fs::path(VORLA_PROGRAM_PATH).parent_path();
    for (auto f : {"GeoIP.dat", "GeoSite.dat", "Country.mmdb"}) place(built / f, dir_.Join(f));
  }
  // A hard link where the file system allows it (the program is large), else a copy.
  static void place(const fs::path& from, const std::string& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }
  // For a test that leaves before Stop or Run has succeeded. Once exit_ is set the process has
  // been reaped and its number may belong to another, so it must not be signalled. This runs
  // before dir_ is destroyed, so the process is gone before its directory.
  ~Program() {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  // May be called again once the last run has been waited for. Every run appends to the same
  // output.txt, so Output and Count also see the text of earlier runs.
  void Start(const std::vector<std::string>& flags) {
    // Cleared so that the destructor guards the new process too.
    exit_.reset();
    const std::string out = dir_.Join("output.txt");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // From here to execv the child is still a copy of the test program. It leaves by _exit,
      // which skips the exit handlers and unwritten buffers it inherited.
      if (::chdir(dir_.Path().c_str()) != 0) ::_exit(126);
      std::vector<std::string> args{dir_.Join("vorla-tiko")};
      args.insert(args.end(), flags.begin(), flags.end());
      // The pointers lead into the strings of args, which must not change before execv; the
      // closing null is how execv finds the end.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("HOME", dir_.Join("home").c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  pid_t Pid() const { return pid_; }
  std::string Output() const { return read(dir_.Join("output.txt")); }
  // Reads the whole file anew on each call. The search moves on by one character, so overlapping
  // matches count too.
  size_t Count(const std::string& text) const {
    const std::string out = Output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // Looks at all output so far, not only at new text: after a second start the caller must ask for
  // a count of 2. A program that ends early is not noticed, and the wait then runs to its limit.
  bool WaitFor(const std::string& text, size_t count = 1, std::chrono::milliseconds limit = 30s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Count(text) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit code once the program has ended (128 + signal for a signal), within limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    // Polls because waitpid has no time limit of its own. When the limit passes, the process is
    // left running with exit_ empty, and the destructor ends it. After a success there is no child
    // left to reap, so a further call would only run out its limit.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // An end by SIGKILL gives 128 + 9 = 137, the same form the supervisor uses for its copy.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::optional<int> Run(const std::vector<std::string>& flags) {
    Start(flags);
    return Wait();
  }
  // The signal goes to the process that Start forked. In a supervised run that is the supervisor,
  // so a result of 0 means that the signal was passed on and the copy's own exit code came back.
  std::optional<int> Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }

 private:
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
  // Empty as long as the process has not been reaped.
  std::optional<int> exit_;
};

TEST(Program, FlagErrorsAndHelp) {
  Program p;
  // A program that accepted the bad flag and kept running would use up Wait's limit, and the empty
  // result would not equal 2.
  EXPECT_EQ(p.Run({"-protocol=vorla://x"}), 2);
  EXPECT_NE(p.Output().find("flag provided but not defined: -protocol"), std::string::npos) << p.Output();
  EXPECT_EQ(p.Run({"-log-level", "warning"}), 2);
  EXPECT_NE(p.Output().find("invalid value for log-level is \"warning\""), std::string::npos) << p.Output();
  EXPECT_EQ(p.Run({"-h"}), 0);
  EXPECT_NE(p.Output().find("running without vorla core"), std::string::npos) << p.Output();
}

// The two fields catch both ways to rewrite a file: writing in place changes the time, and
// renaming a new file over it changes the inode.
struct FileMark {
  fs::file_time_type time;
  ino_t inode;
  bool operator==(const FileMark&) const = default;
};
FileMark mark(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {fs::last_write_time(path), st.st_ino};
}
unsigned mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission bits and drops the file type, so the result compares with 0600. A missing
  // file gives 0, as st starts zeroed.
  return st.st_mode & 0777;
}

TEST(Program, FirstRunFilesAndASecondStartRewritesNothing) {
  Program p;
  p.Start({"-disabled-core", "-disabled-dashboard"});
  ASSERT_TRUE(p.WaitFor("[bridge] Started")) << p.Output();
  EXPECT_TRUE(fs::exists(p.Join("bugger.lock")));  // the marker lies beside the running program
  const std::string profile = p.Join(".core/.profile/config.yaml");
  EXPECT_NE(read(profile).find("allow-lan: false"), std::string::npos);
  EXPECT_EQ(mode(p.Join(".core/.profile")), 0700u);
  EXPECT_EQ(mode(p.Join(".core/.mixin")), 0700u);
  EXPECT_EQ(mode(profile), 0600u);
  for (auto f : {"dns.yaml", "general.yaml", "tun.yaml"}) {
    EXPECT_EQ(mode(p.Join(std::string(".core/.mixin/") + f)), 0600u) << f;
  }
  EXPECT_NE(read(p.Join(".core/.mixin/general.yaml")).find("mixed-port: 7890"), std::string::npos);
  // Start sets HOME to the directory "home" and removes XDG_DATA_HOME, so the entry is expected
  // below home/.local/share.
  const std::string entry = p.Join("home/.local/share/applications/Vorla.Tiko/Vorla.Tiko.desktop");
  EXPECT_NE(read(entry).find("Exec=\"" + p.Join("vorla-tiko") + "\""), std::string::npos) << read(entry);
  EXPECT_EQ(p.Stop(), 0) << p.Output();

  std::vector<std::string> files = {profile, entry};
  for (auto f : {"dns.yaml", "general.yaml", "tun.yaml"}) files.push_back(p.Join(std::string(".core/.mixin/") + f));
  std::vector<FileMark> before;
  // Taken after the first run has ended, so nothing it wrote late can pass for a rewrite by the
  // second.
  for (const auto& f : files) before.push_back(mark(f));
  // A deleted overlay is not brought back: an existing directory is never refilled.
  fs::remove(p.Join(".core/.mixin/tun.yaml"));
  // tun.yaml was added last, so dropping the last element of both lists removes it and keeps
  // files[i] paired with before[i]: five entries become four.
  files.pop_back();
  before.pop_back();
  p.Start({"-disabled-core", "-disabled-dashboard"});
  // The first run's line is still in output.txt, so the second start is shown by a count of 2.
  ASSERT_TRUE(p.WaitFor("[bridge] Started", 2)) << p.Output();
  EXPECT_EQ(p.Stop(), 0);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(mark(files[i]) == before[i]) << files[i];
  EXPECT_FALSE(fs::exists(p.Join(".core/.mixin/tun.yaml")));
}

TEST(Program, DebugRunIsOneProcessWithoutTheMarker) {
  Program p;
  p.Start({"-log-level=debug", "-disabled-core", "-disabled-dashboard"});
  ASSERT_TRUE(p.WaitFor("[bridge] Started")) << p.Output();
  EXPECT_NE(p.Output().find("[app] skipped init bug reporter"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.Join("bugger.lock")));
  // The kernel lists here the processes started by the main thread, whose task number equals the
  // process number; a debug run must have none.
  EXPECT_EQ(read("/proc/" + std::to_string(p.Pid()) + "/task/" + std::to_string(p.Pid()) + "/children"), "");
  EXPECT_EQ(p.Stop(), 0) << p.Output();
}

TEST(Program, SupervisedRunIsTwoProcesses) {
  Program p;
  p.Start({"-disabled-core", "-disabled-dashboard"});
  ASSERT_TRUE(p.WaitFor("[bridge] Started")) << p.Output();
  // The supervisor started one copy, which runs the start-up.
  EXPECT_NE(read("/proc/" + std::to_string(p.Pid()) + "/task/" + std::to_string(p.Pid()) + "/children"), "");
  EXPECT_EQ(p.Stop(), 0) << p.Output();
}

// The single rule sends everything out directly, so a request through either proxy port reaches
// the local test server without a remote proxy.
std::string profileText(uint16_t mixed, uint16_t socks, uint16_t ctl) {
  return "mixed-port: " + std::to_string(mixed) + "\nsocks-port: " + std::to_string(socks) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(ctl) +
         "\nmode: rule\nlog-level: info\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
}

TEST(Program, ServesTheProfileAndFollowsItsChanges) {
  ASSERT_TRUE(testing_support::RequireCurlAndDig());
  testing_support::HttpServer web;
  web.Route("/hello", 200, "hello from the local server");
  Program p;
  const uint16_t mixed = freePort(), socks = freePort(), ctl = freePort(), moved = freePort();
  fs::create_directories(p.Join(".core/.profile"));
  { std::ofstream(p.Join(".core/.profile/config.yaml")) << profileText(mixed, socks, ctl); }
  p.Start({"-disabled-dashboard"});
  const std::string mixedLine = "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed);
  // Both listeners must be up before the requests below, which do not retry.
  ASSERT_TRUE(p.WaitFor(mixedLine)) << p.Output();
  ASSERT_TRUE(p.WaitFor("RESTful API listening at")) << p.Output();

  const std::string url = web.Url("/hello");
  EXPECT_NE(testing_support::CurlVia("http://127.0.0.1:" + std::to_string(mixed), url).find("hello from the local"),
            std::string::npos);
  // With socks5h the proxy, not curl, resolves the host name.
  EXPECT_NE(testing_support::CurlVia("socks5h://127.0.0.1:" + std::to_string(socks), url).find("hello from the local"),
            std::string::npos);
  auto version = testing_support::HttpGet("http://127.0.0.1:" + std::to_string(ctl) + "/version");
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_NE(version->find("version"), std::string::npos);

  // An editor writes the profile in place, in two steps: one re-application (each one lists
  // the changed profile first).
  const std::string listed = "[profile] profile <config> is exists";
  // The start may have listed the profile already, so the checks below compare with this count and
  // not with a fixed number.
  const size_t listedBefore = p.Count(listed);
  std::chrono::steady_clock::duration between{};
  {
    std::ofstream out(p.Join(".core/.profile/config.yaml"), std::ios::trunc);
    // With a five-digit port these 20 characters are "mixed-port: 40001", the newline and "so":
    // the file stops inside the key socks-port.
    out << profileText(moved, socks, ctl).substr(0, 20);
    // Without the flush the stream could hold both parts and write them together, and the
    // half-written file would never be on disk.
    out.flush();
    const auto first = std::chrono::steady_clock::now();
    out << profileText(moved, socks, ctl).substr(20);
    out.close();
    between = std::chrono::steady_clock::now() - first;
  }
  const std::string movedLine = "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(moved);
  ASSERT_TRUE(p.WaitFor(movedLine)) << p.Output();
  // WaitFor returns at the first match; the extra second gives an unwanted second application time
  // to show itself before the count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.Count(movedLine), 1u) << p.Output();
  // Both counts are the base for the rename step below, since on a slow machine the edit may have
  // been listed twice or read half-written.
  const size_t listedAfterEdit = p.Count(listed);
  const size_t parseErrors = p.Count("Parse config error");
  // Only two steps close together are one change: on a machine so busy that this test stood
  // still for most of the 100 ms wait between them, the half-written file is a change of its own.
  if (between < 50ms) {
    EXPECT_EQ(listedAfterEdit, listedBefore + 1) << p.Output();
    EXPECT_EQ(parseErrors, 0u) << p.Output();
  }

  // A whole-file write (a temporary file renamed over the profile) is one re-application too.
  const uint16_t third = freePort();
  { std::ofstream(p.Join(".core/.profile/config.yaml.tmp-x")) << profileText(third, socks, ctl); }
  // The rename puts the complete file in place in one step, so no reader can meet half of it, and
  // no new parse error is allowed whatever the timing. The profile also becomes a different inode,
  // so the program must follow the name, not the file it first opened.
  fs::rename(p.Join(".core/.profile/config.yaml.tmp-x"), p.Join(".core/.profile/config.yaml"));
  const std::string thirdLine = "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(third);
  ASSERT_TRUE(p.WaitFor(thirdLine)) << p.Output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.Count(thirdLine), 1u) << p.Output();
  EXPECT_EQ(p.Count(listed), listedAfterEdit + 1) << p.Output();
  EXPECT_EQ(p.Count("Parse config error"), parseErrors) << p.Output();
  // The profile in use is recorded under its file name without ".yaml".
  EXPECT_EQ(read(p.Join(".cm/config.yaml")).find("profile: config") != std::string::npos, true);

  EXPECT_EQ(p.Stop(), 0) << p.Output();
}

}  // namespace

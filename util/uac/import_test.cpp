// The import action of an install link, through the real program as the desktop starts it:
// "vorla-tiko call --protocol=<link>", the confirmation answered on the terminal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/utils/file.hpp"
#include "testing/http_server.hpp"
#include "testing/testing.hpp"
#include "testing/xdg_home.hpp"
#include "util/exec/exec.hpp"
#include "util/uac/link.hpp"

namespace tray::util::uac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const std::string& path) { return core::common::utils::ReadFile(path).value_or(""); }

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string installLink(const std::string& url, const std::string& name) {
  return "vorla://install-config?url=" + queryEscape(url) + "&name=" + queryEscape(name);
}

// The program copied into a directory of its own (its files live beside it), run once with the
// words given and the answer on its standard input.
struct Run {
  int code = -1;
  std::string output;
};

class ProgramDir {
 public:
  ProgramDir() {
    fs::copy_file(VORLA_PROGRAM_PATH, dir_.Join("vorla-tiko"));
    fs::create_directories(dir_.Join("home"));
  }
  ~ProgramDir() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  // Starts the program with the words given and answer on its standard input. keepDesktop: the
  // desktop's places stay as the test set them; else HOME is the program's own.
  void Start(const std::vector<std::string>& words, const std::string& answer, bool keepDesktop = false) {
    dir_.Write("answer.txt", answer);
    const std::string out = dir_.Join("output.txt");
    ::unlink(out.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open(dir_.Join("answer.txt").c_str(), O_RDONLY);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(dir_.Path().c_str()) != 0) ::_exit(126);
      std::vector<std::string> args{dir_.Join("vorla-tiko")};
      args.insert(args.end(), words.begin(), words.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      if (!keepDesktop) {
        ::setenv("HOME", dir_.Join("home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  std::string Output() const { return read(dir_.Join("output.txt")); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit code (128 + the signal), -1 when it did not end within the limit (it is killed).
  Run Finish(std::chrono::milliseconds limit = 60s) {
    Run r;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    r.output = Output();
    return r;
  }
  // SIGTERM to the program started (the supervisor hands it on to its copy).
  void Terminate() const {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  Run Call(const std::vector<std::string>& words, const std::string& answer, bool keepDesktop = false) {
    Start(words, answer, keepDesktop);
    return Finish();
  }

 private:
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
};

const std::string kProfile = "proxies: []\nproxy-groups: []\nrules: []\n";

TEST(Import, AnInstallLinkWritesTheProfileWithItsHeaderLine) {
  testing_support::HttpServer server;
  server.Route("/sub", 200, kProfile);
  ProgramDir prog;
  const std::string url = server.Url("/sub");

  // On the very first run the profile directory is made only after the actions: the import
  // fails and says so.
  auto r = prog.Call({"call", "--protocol=" + installLink(url, "Home")}, "ok\n");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("Importing the profile \"Home\" failed"), std::string::npos) << r.output;

  fs::create_directories(prog.Join(".core/.profile"));
  r = prog.Call({"call", "--protocol=" + installLink(url, "Home")}, "ok\n");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(read(prog.Join(".core/.profile/Home.yaml")), "# Vorla.Tiko : " + url + "\n" + kProfile);
  EXPECT_EQ(fs::status(prog.Join(".core/.profile/Home.yaml")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Without a name the profile is named after the URL's scheme.
  r = prog.Call({"call", "--protocol=" + installLink(url, "")}, "ok\n");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(fs::exists(prog.Join(".core/.profile/http.yaml")));
}

// Declining leaves the profile as it was and lets the program start as usual (without the core
// here, so that no fixed port is taken); it ends on SIGTERM.
TEST(Import, DecliningLetsTheProgramStart) {
  testing_support::HttpServer server;
  server.Route("/sub", 200, kProfile);
  ProgramDir prog;
  fs::create_directories(prog.Join(".core/.profile"));
  const fs::path built = fs::path(VORLA_PROGRAM_PATH).parent_path();
  for (auto f : {"GeoIP.dat", "GeoSite.dat", "Country.mmdb"}) fs::copy_file(built / f, prog.Join(f));
  std::ofstream(prog.Join(".core/.profile/Home.yaml")) << "old\n";
  const std::string link = installLink(server.Url("/sub"), "Home");

  struct Case {
    std::string answers, logged;
  } cases[] = {{"cancel\n", "[protocol] user skipped"}, {"ok\nno\n", "[protocol] user skipped overwrite"}};
  for (const auto& c : cases) {
    prog.Start({"--disabled-core", "call", "--protocol=" + link}, c.answers);
    EXPECT_TRUE(prog.WaitFor("[bridge] Started")) << prog.Output();
    EXPECT_NE(prog.Output().find(c.logged), std::string::npos) << prog.Output();
    prog.Terminate();
    auto r = prog.Finish();
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(read(prog.Join(".core/.profile/Home.yaml")), "old\n");
  }
  EXPECT_EQ(server.Hits("/sub"), 0);
}

TEST(Import, FailuresShowTheirMessageAndEndWithCodeOne) {
  testing_support::HttpServer server;
  server.Route("/busy", 503, "try later");
  server.Route("/notprofile", 200, "just text\n");
  server.Route("/sub", 200, kProfile);
  ProgramDir prog;
  fs::create_directories(prog.Join(".core/.profile"));

  struct Case {
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {
      {{"call", "--protocol=" + installLink(server.Url("/busy"), "Home")}, "Can't access subscription link!"},
      {{"call", "--protocol=" + installLink(server.Url("/nothere"), "Home")},
       "Please check that the subscription link is correct and has not expired!"},
      {{"call", "--protocol=" + installLink(server.Url("/notprofile"), "Home")},
       "This is not a Vorla configuration; adding it failed!"},
      // The link as a word of its own is not the action's value.
      {{"call", "--protocol", installLink(server.Url("/sub"), "Home")},
       "not found any valid info of protocol vorla://"},
      {{"call", "--protocol=vorla://install-config"}, "url is not supported"},
      {{"call", "--protocol=vorla://install-config?name=Home"}, "[protocol] url is blank"},
      {{"call", "--protocol=vorla://install-config?url=gopher%3A%2F%2Fx"}, "[protocol] url is invalid"},
  };
  for (const auto& c : cases) {
    auto r = prog.Call(c.words, "ok\n");
    EXPECT_EQ(r.code, 1) << c.words.back() << "\n" << r.output;
    EXPECT_NE(r.output.find(c.shown), std::string::npos) << c.words.back() << "\n" << r.output;
  }
  EXPECT_TRUE(fs::is_empty(prog.Join(".core/.profile")));
}

TEST(Import, ANameThatLeavesTheProfileDirectoryIsRefused) {
  testing_support::HttpServer server;
  server.Route("/sub", 200, kProfile);
  ProgramDir prog;
  fs::create_directories(prog.Join(".core/.profile"));
  for (std::string name : {"../evil", "../../evil", "a/../../evil", "/tmp/evil", ".hidden"}) {
    auto r = prog.Call({"call", "--protocol=" + installLink(server.Url("/sub"), name)}, "ok\n");
    EXPECT_EQ(r.code, 1) << name << "\n" << r.output;
    EXPECT_NE(r.output.find("invalid profile name"), std::string::npos) << r.output;
  }
  EXPECT_EQ(server.Hits("/sub"), 0);
  EXPECT_TRUE(fs::is_empty(prog.Join(".core/.profile")));
  EXPECT_FALSE(fs::exists(prog.Join(".core/evil.yaml")));
  EXPECT_FALSE(fs::exists(prog.Join("evil.yaml")));
}

// The elevated actions as the tray starts them ("call" and the action), unprivileged here.
TEST(Import, TheProtocolAndLoopbackActionsRunAndEndTheProgram) {
  ASSERT_TRUE(testing_support::RequireProgram("xdg-mime", "xdg-utils"));
  testing_support::XdgHome home;
  ProgramDir prog;
  auto query = [] {
    auto out = exec::Output({"xdg-mime", "query", "default", "x-scheme-handler/vorla"});
    return out ? *out : out.error().Message();
  };

  auto r = prog.Call({"call", "--uac-protocol-enable"}, "", true);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("registered Vorla protocol"), std::string::npos) << r.output;
  EXPECT_EQ(query(), "vorla-tiko-protocol.desktop\n");
  // The entry starts this copy of the program.
  auto entry = read(home.Data("applications/vorla-tiko-protocol.desktop"));
  EXPECT_NE(entry.find("Exec=\"" + prog.Join("vorla-tiko") + "\" call --protocol=%u\n"), std::string::npos) << entry;

  for (int round = 0; round < 2; ++round) {
    r = prog.Call({"call", "--uac-protocol-disable"}, "", true);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("unregistered Vorla protocol"), std::string::npos) << r.output;
    EXPECT_EQ(query(), "");
  }

  for (const char* action : {"--uac-loopback-enable", "--uac-loopback-disable"}) {
    r = prog.Call({"call", action}, "", true);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("loopback exemptions are not needed on Linux"), std::string::npos) << r.output;
  }
}

TEST(Import, CheckProtocolDecodesTheLink) {
  auto c = checkProtocol("vorla://install-config/?url=https%3A%2F%2Fsub.test%2Fa%3Ftoken%3Dx&name=My+Home");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Found);
  EXPECT_EQ(c->Protocol.Url, "https://sub.test/a?token=x");
  EXPECT_EQ(c->Protocol.Name, "My Home");
  // The record's text form, as logged, keeps the token out.
  EXPECT_EQ(c->Protocol.String(), "{https://sub.test/a My Home}");

  // Found anywhere in the text; the name falls back to the scheme; a doubly escaped address.
  c = checkProtocol("open vorla://install-config?url=https%253A%252F%252Fsub.test%252Fb");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Protocol.Url, "https://sub.test/b");
  EXPECT_EQ(c->Protocol.Name, "https");

  c = checkProtocol("");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Found);

  EXPECT_FALSE(checkProtocol("vorla://install-config?url=%zz"));
  EXPECT_FALSE(checkProtocol("vorla://install-configurl=https://a.test/"));
}

}  // namespace
}  // namespace tray::util::uac

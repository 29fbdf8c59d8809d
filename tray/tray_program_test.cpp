// The tray as a user meets it: the real program started on a desktop of the test's own (Xvfb, a
// private session bus, a panel's watcher and a notification service), its menu read and clicked
// over D-Bus as a panel does, its effects checked through the REST controller.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/desktop_session.hpp"
#include "testing/rest_client.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DesktopSession;
using testing_support::FindEntry;

// The program with its geodata in a directory of its own, started there.
class Program {
 public:
  Program() {
    const fs::path built = fs::path(VORLA_PROGRAM_PATH).parent_path();
    place(VORLA_PROGRAM_PATH, dir_.Join("vorla-tiko"));
    for (auto f : {"GeoIP.dat", "GeoSite.dat", "Country.mmdb", "vorla-dashboard"}) place(built / f, dir_.Join(f));
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static void place(const fs::path& from, const std::string& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, ec);
  }
  void WriteProfile(const std::string& name, const std::string& text) {
    WriteFile(".core/.profile/" + name + ".yaml", text);
  }
  // A file at a path relative to the program's directory.
  void WriteFile(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_.Join(rel)).parent_path());
    std::ofstream(dir_.Join(rel)) << text;
  }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      auto out = dir_.Join("output.txt");
      FILE* f = std::freopen(out.c_str(), "a", stdout);
      (void)f;
      ::dup2(1, 2);
      if (::chdir(dir_.Path().c_str()) != 0) ::_exit(126);
      ::setenv("HOME", dir_.Join("home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dir_.Join("home/.config").c_str(), 1);
      ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
      std::string exe = dir_.Join("vorla-tiko");
      // Debug level keeps the program in one process (no supervisor), so its pid is the tray's.
      char* argv[] = {exe.data(), const_cast<char*>("-log-level=debug"), nullptr};
      ::execv(exe.c_str(), argv);
      ::_exit(127);
    }
  }
  // The exit code, waiting up to limit; -1 when it still runs.
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Output() const {
    std::ifstream in(dir_.Join("output.txt"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testing_support::TempDir dir_;
  int pid_ = -1;
  bool ended_ = false;
};

std::string get(uint16_t port, const std::string& path) {
  return testing_support::HttpCall(port, "GET", path, {{"Authorization", "Bearer s3cret"}}).body;
}

std::string jsonText(const std::string& body, const char* key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// Polls the exported menu until the entry's label starts with prefix (entry found by label).
const boost::json::object* waitEntry(DesktopSession& desk, boost::json::value& keep, const std::string& label,
                                     std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    keep = desk.Layout();
    if (auto* e = FindEntry(keep, label)) return e;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

std::vector<std::string> topLabels(const boost::json::value& layout) {
  std::vector<std::string> out;
  for (const auto& c : layout.at("children").as_array()) {
    const auto& o = c.as_object();
    if (!o.at("visible").as_bool()) continue;
    out.push_back(o.at("separator").as_bool() ? "-" : std::string(o.at("label").as_string()));
  }
  return out;
}

TEST(TrayProgram, TheMenuDrivesTheCoreAndQuitEndsWithZero) {
  auto started = DesktopSession::Start();
  ASSERT_TRUE(started) << started.error();
  auto& desk = **started;
  const uint16_t mixed = testing_support::FreePort();
  const uint16_t api = testing_support::FreePort();
  const uint16_t live = testing_support::FreePort();
  const uint16_t dead = testing_support::FreePort();
  testing_support::Peer liveProxy({"/usr/bin/python3",
                                   std::string(VORLA_SOURCE_DIR) + "/testing/desktop/fake_http_proxy.py",
                                   std::to_string(live)});
  ASSERT_TRUE(testing_support::WaitForPort(live));

  Program program;
  program.WriteProfile("config", "mixed-port: " + std::to_string(mixed) +
                                     "\nexternal-controller: 127.0.0.1:" + std::to_string(api) +
                                     "\nsecret: s3cret\nmode: rule\nproxies:\n"
                                     "  - {name: live, type: http, server: 127.0.0.1, port: " +
                                     std::to_string(live) +
                                     "}\n"
                                     "  - {name: dead, type: socks5, server: 127.0.0.1, port: " +
                                     std::to_string(dead) +
                                     "}\n"
                                     "proxy-groups:\n  - {name: Sel, type: select, proxies: [live, dead]}\n"
                                     "rules:\n  - MATCH,Sel\n");
  program.Start();

  // The fixed tree, in order, once the core runs: the core status item then names the mode.
  boost::json::value layout;
  for (int i = 0; i < 200; ++i) {
    layout = desk.Layout();
    if (!layout.is_null() && topLabels(layout).size() > 2 && topLabels(layout)[2] == "Rule Mode") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(testing_support::WaitForPort(api)) << program.Output();
  auto labels = topLabels(layout);
  ASSERT_GE(labels.size(), 15u) << program.Output();
  EXPECT_EQ(labels[0], "Vorla.Tiko\tv0.2.2");
  std::vector<std::string> rest(labels.begin() + 1, labels.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"-", "Rule Mode", "-", "Switch Proxy", "Delay Test: ", "-",
                                            "Switch Profile", "-", "System Proxy", "Dashboard", "Config Management",
                                            "Show Log", "Other Settings", "-", "Quit"}));

  // A mode item changes the core's mode; the radio group follows within a second.
  // The mode items are the core status item's children.
  auto modeItem = [](const boost::json::value& l, const std::string& label) -> const boost::json::object* {
    for (const auto& c : l.at("children").as_array().at(2).at("children").as_array()) {
      if (c.at("label").as_string() == label) return &c.as_object();
    }
    return nullptr;
  };
  auto* global = modeItem(layout, "Global Mode");
  ASSERT_NE(global, nullptr);
  desk.Click(global->at("id").as_int64());
  std::string mode;
  for (int i = 0; i < 50 && mode != "global"; ++i) {
    std::this_thread::sleep_for(100ms);
    mode = jsonText(get(api, "/configs"), "mode");
  }
  EXPECT_EQ(mode, "global") << program.Output();
  bool checked = false;
  for (int i = 0; i < 30 && !checked; ++i) {
    std::this_thread::sleep_for(100ms);
    auto l = desk.Layout();
    auto* g = l.is_null() ? nullptr : modeItem(l, "Global Mode");
    checked = g && g->at("checked").as_bool();
  }
  EXPECT_TRUE(checked);
  layout = desk.Layout();
  auto* rule = modeItem(layout, "Rule Mode");
  ASSERT_NE(rule, nullptr);
  desk.Click(rule->at("id").as_int64());

  // A member of the select group: one PUT through the controller, the check mark follows it.
  auto* deadItem = waitEntry(desk, layout, "dead\tTimeout");
  if (!deadItem) deadItem = waitEntry(desk, layout, "dead", 5s);
  ASSERT_NE(deadItem, nullptr) << boost::json::serialize(layout);
  desk.Click(deadItem->at("id").as_int64());
  std::string now;
  for (int i = 0; i < 50 && now != "dead"; ++i) {
    std::this_thread::sleep_for(100ms);
    now = jsonText(get(api, "/proxies/Sel"), "now");
  }
  EXPECT_EQ(now, "dead");

  // The delay test: a figure for the live proxy, "Timeout" for the dead one.
  auto* doNow = waitEntry(desk, layout, "Test Now");
  ASSERT_NE(doNow, nullptr);
  desk.Click(doNow->at("id").as_int64());
  bool liveShown = false, deadShown = false;
  for (int i = 0; i < 150 && !(liveShown && deadShown); ++i) {
    std::this_thread::sleep_for(100ms);
    auto text = boost::json::serialize(desk.Layout());
    liveShown = text.find("\"live\\t") != std::string::npos && text.find(" ms\"") != std::string::npos;
    deadShown = text.find("dead\\tTimeout") != std::string::npos;
  }
  EXPECT_TRUE(liveShown) << boost::json::serialize(desk.Layout());
  EXPECT_TRUE(deadShown) << program.Output();

  // Switching to the profile shows its notification.
  auto* profileItem = waitEntry(desk, layout, "config");
  ASSERT_NE(profileItem, nullptr);
  desk.Click(profileItem->at("id").as_int64());
  bool noted = false;
  for (int i = 0; i < 50 && !noted; ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& n : desk.Notifications()) {
      noted = noted || std::string(n.at("body").as_string()).find("Profile \"config\" enabled") != std::string::npos;
    }
  }
  EXPECT_TRUE(noted);

  // Quit ends the program cleanly.
  auto* quit = waitEntry(desk, layout, "Quit");
  ASSERT_NE(quit, nullptr);
  desk.Click(quit->at("id").as_int64());
  EXPECT_EQ(program.Wait(10s), 0) << program.Output();
}

// A profile with its REST controller on api and its mixed port on mixed, in rule mode.
std::string ruleProfile(uint16_t api, uint16_t mixed) {
  return "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" + std::to_string(api) +
         "\nsecret: s3cret\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A desktop of the test's own and the program on it, started from a rule profile (and the given
// files, by path relative to the program) and serving its controller.
struct OnDesktop {
  std::unique_ptr<DesktopSession> desk;
  Program program;
  uint16_t api = testing_support::FreePort();
  uint16_t mixed = testing_support::FreePort();
};

// The controller listens before the profile is applied; the mixed port opens after the mode is
// set, so once it listens a mode the test switches is not overwritten by the start-up.
void waitApplied(const Program& program, uint16_t api, uint16_t mixed) {
  ASSERT_TRUE(testing_support::WaitForPort(api)) << program.Output();
  ASSERT_TRUE(testing_support::WaitForPort(mixed)) << program.Output();
}

void startOnDesktop(OnDesktop& on, const std::vector<std::pair<std::string, std::string>>& files = {}) {
  auto started = DesktopSession::Start();
  ASSERT_TRUE(started) << started.error();
  on.desk = std::move(*started);
  on.program.WriteProfile("config", ruleProfile(on.api, on.mixed));
  for (const auto& [rel, text] : files) on.program.WriteFile(rel, text);
  on.program.Start();
  ASSERT_NO_FATAL_FAILURE(waitApplied(on.program, on.api, on.mixed));
}

// The global hotkeys as a desktop user meets them: Alt+G pressed anywhere switches the running
// program to global mode; a key another program holds is named in one notification, and the
// other keys still work.
TEST(TrayProgram, HotkeysSwitchTheModeAndATakenKeyIsReportedOnce) {
  ASSERT_TRUE(testing_support::RequireProgram("xdotool", "xdotool"));
  auto started = DesktopSession::Start();
  ASSERT_TRUE(started) << started.error();
  auto& desk = **started;
  testing_support::TempDir scratch;
  const std::string ready = scratch.Join("grabbed");
  testing_support::Peer holder(
      {"/usr/bin/python3", std::string(VORLA_SOURCE_DIR) + "/testing/desktop/grab_key.py", "d", "8", ready});
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready); })) << "the other program did not grab Alt+D";

  const uint16_t api = testing_support::FreePort(), mixed = testing_support::FreePort();
  Program program;
  program.WriteProfile("config", ruleProfile(api, mixed));
  program.WriteFile(".cm/config.yaml", "cmd:\n  hotkey: \"on\"\n");
  program.Start();
  ASSERT_NO_FATAL_FAILURE(waitApplied(program, api, mixed));
  // The suffix shows once the keys are registered.
  boost::json::value layout;
  ASSERT_NE(waitEntry(desk, layout, "Global Mode\tAlt+G"), nullptr) << boost::json::serialize(layout);
  ASSERT_EQ(jsonText(get(api, "/configs"), "mode"), "rule");

  const auto pressed = std::chrono::steady_clock::now();
  testing_support::CommandOutput("xdotool key alt+g");
  std::string mode;
  EXPECT_TRUE(waitFor([&] { return (mode = jsonText(get(api, "/configs"), "mode")) == "global"; })) << mode << "\n"
                                                                                                    << program.Output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  ::testing::Test::RecordProperty("alt_g_to_global_ms", std::to_string(took.count()));

  // The notification is sent on a thread of its own: on a busy machine it may reach the desktop
  // after the mode has switched. Wait for it, then give a second one time to show up.
  const auto naming = [&] {
    int count = 0;
    for (const auto& n : desk.Notifications()) {
      if (std::string(n.at("body").as_string()).find("Alt+D") != std::string::npos) ++count;
    }
    return count;
  };
  EXPECT_TRUE(waitFor([&] { return naming() >= 1; })) << program.Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(naming(), 1) << program.Output();
  for (const auto& n : desk.Notifications()) {
    const std::string body(n.at("body").as_string());
    EXPECT_EQ(body.find("Alt+G"), std::string::npos) << body;
  }
}

// A toggle whose action fails is not saved as on: with a file where the autostart folder
// belongs, "Start at Login" stays off in the menu and in the settings.
TEST(TrayProgram, AToggleWhoseActionFailsIsNotSavedAsOn) {
  OnDesktop on;
  ASSERT_NO_FATAL_FAILURE(startOnDesktop(on, {{"home/.config/autostart", "not a folder\n"}}));
  auto& desk = *on.desk;
  auto& program = on.program;
  boost::json::value layout;
  auto* entry = waitEntry(desk, layout, "Start at Login");
  ASSERT_NE(entry, nullptr) << boost::json::serialize(layout);
  EXPECT_FALSE(entry->at("checked").as_bool());
  desk.Click(entry->at("id").as_int64());
  ASSERT_TRUE(waitFor([&] { return program.Output().find("autostart on failed") != std::string::npos; }))
      << program.Output();
  // The refresh pass after the failure shows the stored value.
  EXPECT_TRUE(waitFor([&] {
    auto* e = waitEntry(desk, layout, "Start at Login");
    return e && !e->at("checked").as_bool();
  }));
  std::ifstream in(program.Join(".cm/config.yaml"));
  const std::string settings((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(settings.find("startup: \"on\""), std::string::npos) << settings;
  EXPECT_EQ(settings.find("startup: on"), std::string::npos) << settings;
}

// A profile file that appears in the profile folder (as the add dialog writes one: its header
// line, then the body) joins the submenu; clicking it moves the core's listener to its port with
// the switch notification; removing the file takes it out of the submenu.
TEST(TrayProgram, ANewProfileJoinsTheSubmenuAndSwitchingMovesTheListener) {
  OnDesktop on;
  ASSERT_NO_FATAL_FAILURE(startOnDesktop(on));
  auto& desk = *on.desk;
  auto& program = on.program;
  const uint16_t api = on.api;
  boost::json::value layout;
  ASSERT_NE(waitEntry(desk, layout, "config"), nullptr) << boost::json::serialize(layout);

  const uint16_t moved = testing_support::FreePort();
  program.WriteFile("second.tmp", "# Vorla.Tiko : http://127.0.0.1:9/sub\nmixed-port: " + std::to_string(moved) +
                                      "\nexternal-controller: 127.0.0.1:" + std::to_string(api) +
                                      "\nsecret: s3cret\nmode: rule\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
  // Put in place whole, as the dialog's write does.
  fs::rename(program.Join("second.tmp"), program.Join(".core/.profile/second.yaml"));
  auto* second = waitEntry(desk, layout, "second");
  ASSERT_NE(second, nullptr) << boost::json::serialize(layout);
  desk.Click(second->at("id").as_int64());
  EXPECT_TRUE(testing_support::WaitForPort(moved)) << program.Output();
  EXPECT_TRUE(waitFor([&] {
    for (const auto& n : desk.Notifications()) {
      if (std::string(n.at("body").as_string()).find("Profile \"second\" enabled") != std::string::npos) return true;
    }
    return false;
  })) << program.Output();

  fs::remove(program.Join(".core/.profile/second.yaml"));
  EXPECT_TRUE(waitFor([&] {
    auto l = desk.Layout();
    return !l.is_null() && FindEntry(l, "config") && !FindEntry(l, "second");
  })) << boost::json::serialize(desk.Layout());
}

// The desktop session going away as the session manager ends it: the X server gone and a
// termination signal at the same moment. The toolkit then calls exit() on the main thread while
// the signal's orderly stop runs on another; the program must end by itself with a code, never
// by a crash, each time.
TEST(TrayProgram, ADisplayThatGoesAwayWithATerminationSignalEndsWithACode) {
  for (int round = 0; round < 3; ++round) {
    OnDesktop on;
    ASSERT_NO_FATAL_FAILURE(startOnDesktop(on));
    boost::json::value layout;
    ASSERT_NE(waitEntry(*on.desk, layout, "Quit"), nullptr) << on.program.Output();
    on.desk->EndDisplay();
    on.program.Signal(SIGTERM);
    const int code = on.program.Wait(15s);
    EXPECT_TRUE(code == 0 || code == 1) << "round " << round << ": ended with " << code << "\n" << on.program.Output();
  }
}

}  // namespace

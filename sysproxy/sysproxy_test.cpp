/*
 * Runs the real GSettings code against a private bus and settings file, and checks the outcome
 * both through GetCurrentProxy and through the gsettings program. SetUp has to start the bus and
 * set the environment before GSettings is first used. The test bodies run inside EXPECT_EXIT, so
 * they report through the exit code: check and expectOk end the child with 1, and a body that gets
 * to its end leaves with 0.
 */
#include "sysproxy/sysproxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/testing.hpp"
#include "util/exec/exec.hpp"

namespace tray::sysproxy {
namespace {

using testing_support::Peer;
using testing_support::TempDir;

// A private session bus and a private settings file: GSettings' keyfile backend under a
// temporary XDG_CONFIG_HOME. The process reads these variables once, so every case runs in a
// fresh copy of the test program (a death-test child).
class SysproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test program again and runs SetUp itself, instead of
    // forking a process in which GLib may already have read the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(testing_support::RequireProgram("dbus-daemon", "dbus-daemon"));
    ASSERT_TRUE(testing_support::RequireProgram("gsettings", "libglib2.0-bin"));
    std::string bus = dir_.Join("bus");
    bus_ = std::make_unique<Peer>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus});
    // Waits up to 200 times 50 ms, ten seconds in all, for the daemon to create its socket.
    for (int i = 0; i < 200 && !std::filesystem::exists(bus); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(bus)) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir_.Join("config").c_str(), 1);
  }

  // What another program on the desktop reads.
  static std::string Outside(const std::string& schema, const std::string& key) {
    // gsettings prints values as GVariant text: strings come in single quotes, as 'manual', and
    // the port as a bare 7890.
    auto out = util::exec::Output({"gsettings", "get", schema, key});
    // A failed run becomes a text that equals none of the expected values, so the check fails.
    if (!out) return "error: " + out.error().Message();
    if (!out->empty() && out->back() == '\n') out->pop_back();
    return *out;
  }

  // Declared before bus_ and so destroyed after it: the daemon's owner goes first, then the
  // directory with its socket.
  TempDir dir_;
  std::unique_ptr<Peer> bus_;
};

void expectOk(const core::Status& st) {
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    std::exit(1);
  }
}

// gtest assertions made in the child would not count in the parent, hence the message on stderr
// and the exit code 1.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

TEST_F(SysproxyTest, OnWritesManualModeAndThePortOffWritesNone) {
  EXPECT_EXIT(
      {
        check(Outside("org.gnome.system.proxy", "ignore-hosts") == "['localhost', '127.0.0.0/8', '::1']",
              "default ignore list");
        // A fresh desktop reads as off.
        auto cur = GetCurrentProxy();
        check(cur && !cur->Enable && cur->Server.empty(), "fresh read");

        expectOk(SetSystemProxy({true, "127.0.0.1:7890"}));
        cur = GetCurrentProxy();
        check(cur && *cur == ProxyConfig{true, "127.0.0.1:7890"}, "read back on");
        check(Outside("org.gnome.system.proxy", "mode") == "'manual'", "mode manual");
        for (const char* s :
             {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp"}) {
          // The schema name is the message, so a failure tells which protocol was missed.
          check(Outside(s, "host") == "'127.0.0.1'", s);
          check(Outside(s, "port") == "7890", s);
        }

        expectOk(SetSystemProxy({false, ""}));
        cur = GetCurrentProxy();
        check(cur && *cur == ProxyConfig{false, ""}, "read back off");
        check(Outside("org.gnome.system.proxy", "mode") == "'none'", "mode none");
        check(Outside("org.gnome.system.proxy.http", "host") == "''", "host cleared");
        // The ignore list is the user's.
        check(Outside("org.gnome.system.proxy", "ignore-hosts") == "['localhost', '127.0.0.0/8', '::1']",
              "ignore list untouched");

        // A bad address changes nothing.
        check(!SetSystemProxy({true, "127.0.0.1"}) && !SetSystemProxy({true, "127.0.0.1:0"}) &&
                  !SetSystemProxy({true, ":7890"}),
              "bad addresses refused");
        check(Outside("org.gnome.system.proxy", "mode") == "'none'", "still none");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The search path is pointed at an empty directory before the first GSettings call, because GLib
// builds its default schema source once. Both functions must then fail, and the pattern at the end
// looks for the package name in the printed error.
TEST_F(SysproxyTest, ADesktopWithoutTheSchemaGetsAClearError) {
  EXPECT_EXIT(
      {
        TempDir empty;
        ::setenv("XDG_DATA_DIRS", empty.Path().c_str(), 1);
        ::unsetenv("GSETTINGS_SCHEMA_DIR");
        auto st = SetSystemProxy({true, "127.0.0.1:7890"});
        auto cur = GetCurrentProxy();
        if (st || cur || !(st.error() == ErrNoProxySettings)) std::exit(1);
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "gsettings-desktop-schemas");
}

}  // namespace
}  // namespace tray::sysproxy

// The core started from one profile as a process of its own (the vorla-runner program), for
// end-to-end tests and benchmarks: its output goes to a log file the test can wait on.
//
//   testing_support::TempDir dir;
//   testing_support::CoreRunner core(VORLA_RUNNER_PATH, dir, "mixed-port: 7890\n" + CoreRunner::kNoGeoDownload);
//   ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();
//   core.Signal(SIGHUP);                      // re-apply the profile
//   auto code = core.Wait(std::chrono::seconds(2));   // after core.Signal(SIGTERM)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace testing_support {

class CoreRunner {
 public:
  // A geox-url section whose addresses lead to a closed loopback port: the start-up check of
  // the geodata files fails at once instead of reaching out of the machine.
  static const std::string kNoGeoDownload;

  // Writes profile to dir/profile.yaml and starts the runner with dir/home as its home.
  CoreRunner(const std::string& runner, const TempDir& dir, const std::string& profile);
  // Kills the runner if it still runs.
  ~CoreRunner();
  CoreRunner(const CoreRunner&) = delete;
  CoreRunner& operator=(const CoreRunner&) = delete;

  bool Started() const { return pid_ > 0; }
  std::string Home() const { return dir_.Join("home"); }
  std::string ProfilePath() const { return dir_.Join("profile.yaml"); }
  void WriteProfile(const std::string& profile) const;

  bool Signal(int sig) const;
  // The exit code once the process has ended within limit (a death by signal is 128 + signal).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Everything the runner printed so far.
  std::string Log() const;
  // Waits until the log holds text (its count-th occurrence, counted from the start).
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
               int count = 1) const;

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

// Runs a shell command and returns what it printed on standard output.
std::string Shell(const std::string& command);

// A blocking TCP connection to 127.0.0.1:port whose reads give up after 5 seconds; -1 when it
// cannot be made. The caller closes it. receiveBuffer, when set, is its SO_RCVBUF (set before
// it connects, so that a slow reader holds little).
int ConnectLoopback(uint16_t port, int receiveBuffer = 0);
// A connection through a SOCKS5 server on 127.0.0.1:proxyPort (no authentication) to
// 127.0.0.1:port, made like ConnectLoopback; -1 on failure.
int SocksConnect(uint16_t proxyPort, uint16_t port, int receiveBuffer = 0);
// Reads n bytes from fd (fewer when the connection ends or a read times out).
std::string ReadUpTo(int fd, size_t n);
// Everything the peer sends on fd until it ends its side; nothing when a read fails first (a
// reset, or the read limit of ConnectLoopback passing: errno tells which).
std::optional<std::string> ReadToEnd(int fd);
// Writes text and reads as many bytes back ("" when the connection is gone).
std::string EchoOver(int fd, const std::string& text);

// The clients the end-to-end tests drive the core with: fails the test, naming the package,
// when curl or dig is missing.
bool RequireCurlAndDig();

// curl through a proxy ("socks5h://127.0.0.1:PORT", "http://127.0.0.1:PORT"): the body and, on
// the last line, the status ("000" when nothing answered).
std::string CurlVia(const std::string& proxy, const std::string& url);
// dig for name at 127.0.0.1:port: the A records, one a line.
std::string DigAt(uint16_t port, const std::string& name);
// The start of a profile: the mixed port (with SOCKS UDP), the REST controller on
// 127.0.0.1:controller, log level info and no geodata download.
std::string ProfileHead(uint16_t mixed, uint16_t controller);
// Waits until the core runs and its controller accepts; a failure carries the core's log.
::testing::AssertionResult CoreRunning(const CoreRunner& core, uint16_t controller);
// The ids of the controller's open connections whose JSON holds every one of the texts.
std::vector<std::string> ConnectionIds(uint16_t controller, const std::vector<std::string>& texts);

}  // namespace testing_support

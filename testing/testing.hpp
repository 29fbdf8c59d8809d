// Helpers shared by the tests: free ports, waiting for a port, and running peer programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago and that no other test on the
// machine is handed in the same round (below the kernel's ephemeral range).
uint16_t FreePort(bool udp = false);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Fails the current test with a message naming the Debian package when a program is missing.
bool RequireProgram(const std::string& program, const std::string& package);

// What a shell command writes on its standard output (its errors are dropped).
std::string CommandOutput(const std::string& command);

// A peer program started for one test and stopped (SIGTERM, then SIGKILL) when destroyed.
// argv[0] is looked up on PATH; Pid() stays -1 when it cannot be run. The peer is killed
// when the test process dies, so a crashed test leaves none behind (strictly, when the thread
// that started it ends: start peers from the test's own thread).
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool Running() const;
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A fresh temporary directory, removed with its content when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testing_support

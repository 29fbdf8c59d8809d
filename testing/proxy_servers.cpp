/*
 * Each constructor starts a proxy as a child process and then waits for its port, so a test can
 * dial it once the object exists. Tinyproxy and danted read a config file first written to the
 * object's own temporary directory, while microsocks takes its settings from the command line. A
 * failed start is recorded with EXPECT_TRUE, so the constructor still returns.
 */
#include "testing/proxy_servers.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/common/format/format.hpp"
#include "testing/loopback_server.hpp"

namespace testing_support {

using core::Sprintf;

Tinyproxy::Tinyproxy(bool auth) : port_(FreePort()) {
  dir_.Write("tinyproxy.conf", Sprintf("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Critical\n"
                                       "LogFile \"%s\"\n%s",
                                       port_, dir_.Join("log"), auth ? "BasicAuth user s3cret\n" : ""));
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.Join("tinyproxy.conf")});
  EXPECT_TRUE(WaitForPort(port_)) << "tinyproxy did not start";
}

// With a login, danted checks user names and passwords against the system, so none is used.
Dante::Dante() : port_(FreePort()) {
  // The client rule admits the TCP connection and the socks rule the request sent over it, so a
  // request needs both to pass.
  dir_.Write("danted.conf", Sprintf("logoutput: %s\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                                    "user.unprivileged: nobody\n"
                                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n",
                                    dir_.Join("log"), port_));
  peer_ = std::make_unique<Peer>(
      std::vector<std::string>{"danted", "-f", dir_.Join("danted.conf"), "-p", dir_.Join("pid")});
  EXPECT_TRUE(WaitForPort(port_)) << "danted did not start";
}

Microsocks::Microsocks(Options options) : ip_(options.ip) {
  // Returning here leaves port_ at 0 and ready_ false.
  if (!RequireProgram("microsocks", "microsocks")) return;
  port_ = FreePort();
  std::vector<std::string> argv{"microsocks", "-i", ip_, "-p", std::to_string(port_)};
  if (options.bindOutgoing) argv.insert(argv.end(), {"-b", ip_});
  if (!options.user.empty()) argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
  peer_ = std::make_unique<Peer>(std::move(argv));
  // WaitForPort takes no address and ip_ may be another loopback one, hence this loop: up to 400
  // tries with 25 ms pauses, about 10 seconds.
  for (int i = 0; i < 400 && !ready_; ++i) {
    ready_ = CanConnect(ip_, port_);
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(ready_) << "microsocks did not start on " << ip_ << ":" << port_;
}

}  // namespace testing_support

// vorla-dashboard-server: serves the dashboard carried inside the program, as the tray serves it
// on port 8070, at an address of the caller's choosing; for the browser tests and the benchmark.
//
//   vorla-dashboard-server 127.0.0.1:0
//
// Prints "dashboard listening at HOST:PORT" once it accepts, and serves until SIGINT or SIGTERM
// (exit code 0). Exit code 1 when it cannot listen, 2 for bad arguments.
#include <signal.h>

#include <cstdio>
#include <string>

#include "core/common/task/runtime.hpp"
#include "core/log/log.hpp"
#include "embedded/dashboard.hpp"
#include "static/dashboard.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorla-dashboard-server HOST:PORT\n");
    return 2;
  }
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  core::log::Init();
  bool failed = false;
  auto server = tray::static_::StartDashboardAt(embedded::dashboard(), argv[1], [&failed] { failed = true; });
  if (!server) {
    core::log::Flush();
    return 1;
  }
  std::printf("dashboard listening at %s\n", server->Addr()->String().c_str());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&wanted, &sig) != 0) {
  }
  server->Close();
  core::log::Flush();
  core::common::task::Runtime::Get().StopAndJoin();
  return 0;
}

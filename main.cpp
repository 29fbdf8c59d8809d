// The program's entry routine. The tray application is not built yet; until it is, the program
// starts the core's runtime and says what it holds (the test runner, testing/runner, starts the
// core from a profile).
#include <cstdio>

#include "core/common/task/runtime.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/http/download.hpp"
#include "core/log/log.hpp"

int main() {
  core::log::Init();
  core::component::dialer::Init();
  core::component::http::Init();
  auto& rt = core::common::task::Runtime::Get();
  std::printf("Vorla.Tiko: core runtime up with %zu io threads.\n", rt.Threads());
  std::printf("The tray is not built yet; nothing to serve.\n");
  return 0;
}

// The program's entry routine. The tray application and the profile runner are not built
// yet; until they are, the program starts the core's runtime and says what it holds.
#include <cstdio>

#include "core/common/task/runtime.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/log/log.hpp"

int main() {
  core::log::Init();
  core::component::dialer::Init();
  auto& rt = core::common::task::Runtime::Get();
  std::printf("Vorla.Tiko: core runtime up with %zu io threads.\n", rt.Threads());
  std::printf("The tray, the profile runner and the listeners are not built yet; nothing to serve.\n");
  return 0;
}

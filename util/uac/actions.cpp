/*
 * Ties command-line words to the functions that carry them out. Each enable and disable pair
 * shares one maker, which returns a function holding the chosen direction; that function does the
 * work when the action runs and reports an Outcome.
 */
#include "log/log.hpp"
#include "util/loopback/loopback.hpp"
#include "util/protocol/protocol.hpp"
#include "util/uac/import.hpp"
#include "util/uac/messagebox.hpp"
#include "util/uac/uac.hpp"

namespace tray::util::uac {

namespace {

// Registers or removes the URL scheme and says how it went.
DoFunc protocolSwitch(bool enable) {
  // enable is captured by value because the returned function outlives this call.
  return [enable](const Arg&, std::span<const std::string>) {
    if (auto st = protocol::RegisterCommandProtocol(enable); !st) {
      alert(false, st.error().Message());
      return Outcome::kFailed;
    }
    alert(true, enable ? "registered Vorla protocol" : "unregistered Vorla protocol");
    return Outcome::kDone;
  };
}

// Only the pointer is captured, so mode must outlive the bound function; BindActions passes string
// literals. Breaker returns nothing, so the outcome is kDone each time.
DoFunc loopbackSwitch(const char* mode) {
  return [mode](const Arg&, std::span<const std::string>) {
    loopback::Breaker(mode);
    return Outcome::kDone;
  };
}

}  // namespace

void BindActions() {
  (void)BindFuncWithArg("--protocol", 0, protocolAction);
  (void)BindFuncWithArg("--uac-protocol-enable", 2, protocolSwitch(true));
  (void)BindFuncWithArg("--uac-protocol-disable", 2, protocolSwitch(false));
  (void)BindFuncWithArg("--uac-loopback-enable", 2, loopbackSwitch("on"));
  (void)BindFuncWithArg("--uac-loopback-disable", 2, loopbackSwitch("off"));
}

}  // namespace tray::util::uac

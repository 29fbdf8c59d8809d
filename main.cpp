// The program's entry routine: the start-up chain, then the wait for a termination signal.
// The parts that plug into the chain (dashboard server, command-line actions, the tray's user
// interface) install their hooks here before it runs.
#include "app/bridge/start/start.hpp"
#include "util/uac/uac.hpp"

int main(int argc, char** argv) {
  namespace start = tray::app::bridge::start;
  namespace uac = tray::util::uac;
  start::Hooks& hooks = start::GetHooks();
  hooks.isAdmin = [] {
    uac::Init();
    return uac::IsAdmin.load();
  };
  hooks.runActions = [](const std::vector<std::string>& args) {
    uac::BindActions();
    return uac::RunWhenAdmin(args);
  };
  return start::Run(argc, argv);
}

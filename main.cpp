// The program's entry routine: the start-up chain, then the wait for a termination signal.
// The parts that plug into the chain (command-line actions, elevation, the tray's user
// interface) install their hooks here before it runs.
#include "app/bridge/start/start.hpp"
#include "app/notify.hpp"
#include "notify/notify.hpp"
#include "tray/menu.hpp"
#include "util/common/path.hpp"
#include "util/uac/messagebox.hpp"
#include "util/uac/tr.hpp"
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
  // With a desktop, the tray's menu and notifications; errors of the application core are
  // shown as notifications from then on.
  hooks.runTrayOnMain = [argc, argv] {
    tray::app::SetErrorNotifier([](const std::string& text) { tray::notify::PushError("", text); });
    return tray::tray::Run(argc, argv);
  };
  // TUN mode needs the privilege: ask whether to start again with it.
  hooks.askTunRestart = [] {
    return uac::MessageBox(
        {uac::Tr("Tips", "UAC.MESSAGEBOX.TITLE"),
         uac::Tr("TUN mode needs administrator rights. Restart with them?", "UAC.MESSAGEBOX.TUN.MESSAGE"),
         uac::BoxIcon::kQuestion, true});
  };
  hooks.runAsElevate = [] { (void)uac::RunAsElevate(tray::util::common::ExePath(), {}); };
  return start::Run(argc, argv);
}

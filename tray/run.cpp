#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <QString>
#include <QtGlobal>

#include "app/bridge/start/start.hpp"
#include "constant/controller.hpp"
#include "config/config.hpp"
#include "constant/path.hpp"
#include "controller/core.hpp"
#include "controller/cron.hpp"
#include "controller/window/config_window.hpp"
#include "controller/window/dashboard.hpp"
#include "core/common/format/format.hpp"
#include "core/constant/path.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "profile/subscription.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"
#include "trayicon/systray.hpp"
#include "util/common/path.hpp"
#include "util/xdg/open.hpp"

namespace tray::tray {

using core::common::format::Sprintf;
using namespace std::chrono_literals;

namespace {

// How often the scheduled update runs.
constexpr std::chrono::milliseconds kCronPeriod = 3h;

void onReady() {
  log::Infoln("[tray] Vorla.Tiko tray menu onReady");
  trayicon::SetIcon(IconBytes(Icon::Default));
  trayicon::SetLeftDoubleClickFunc(trayicon::ClickFunc([] { OpenDashboard(); }));
  trayicon::SetTooltip(kTrayTooltip);
  initTrayMenu();
}

QtMessageHandler previousQtHandler = nullptr;

// Qt ends the process with exit(1) right after it logs that its display connection broke (the
// X server died, the session ended): the process ends here instead, before exit() runs any
// static destructor under the threads and the stop that still use what it destroys.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousQtHandler) {
    previousQtHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
  if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) {
    app::bridge::start::EndBeforeLibraryExit();
  }
}

}  // namespace

int Run(int argc, char** argv) {
  core::constant::Path.SetHomeDir(util::common::WorkDir());
  notify::SetAppId(argc > 0 ? argv[0] : "vorla-tiko");
  previousQtHandler = qInstallMessageHandler(onQtMessage);
  return trayicon::Run(argc, argv, onReady, onExit);
}

void StartCronUpdate() {
  // One schedule for the life of the process; the loop starts it once.
  static std::once_flag once;
  std::call_once(once, [] {
    controller::CronEnv env;
    env.profileDir = constant::ProfileDir();
    env.getProfile = [] { return config::GetProfile(); };
    env.updateConfig = [](const std::string& name, const std::string& url) { return profile::UpdateConfig(name, url); };
    env.applyConfig = [](const std::string& name, bool refresh) { return controller::ApplyConfig(name, refresh); };
    env.finished = [](int ok, int failed) { notify::PushProfileCronFinished(ok, failed); };
    env.notice = [](const std::string& line) { notify::PushError("", line); };
    static auto* cron = new controller::CronTask(kCronPeriod, std::move(env));
    (void)cron;
  });
}

void OpenDashboard() { controller::window::Dashboard(); }

void CloseDashboard() { controller::window::CloseDashboard(); }

void OpenConfigManager() { controller::window::ShowMenuConfig(); }

}  // namespace tray::tray

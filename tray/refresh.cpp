#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/state.hpp"
#include "config/config.hpp"
#include "core/common/format/format.hpp"
#include "core/listener/listener.hpp"
#include "core/tunnel/tunnel.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "profile/profile.hpp"
#include "profile/subscription.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"
#include "trayicon/systray.hpp"

namespace tray::tray {

using core::common::format::Sprintf;
using namespace std::chrono_literals;

namespace {

// The port the loop itself last wrote into the system proxy (0: none yet).
std::atomic<int> systemProxyPort{0};
// The start-up actions asked for the system proxy before the core had a port: it is written on
// the first pass that finds one, never pointed at port 0.
std::atomic<bool> systemProxyPending{false};

// Acts only when the wanted state differs from the last one applied.
void SwitchCoreTrayMenu(bool on) {
  static std::atomic<int> last{1};
  if (last.exchange(on ? 1 : 0) == (on ? 1 : 0)) {
    return;
  }
  auto& m = Menu();
  for (const auto& item : {m.Core, m.SwitchProxy, m.PingTest, m.SystemProxy}) {
    on ? item->Enable() : item->Disable();
  }
  if (on) {
    m.ConfigManagement->Enable();
  }
}

void SwitchDashboardTrayMenu(bool on) {
  static std::atomic<int> last{1};
  if (last.exchange(on ? 1 : 0) == (on ? 1 : 0)) {
    return;
  }
  on ? Menu().Dashboard->Enable() : Menu().Dashboard->Disable();
}

void setModeIcon(Mode mode) {
  trayicon::SetIcon(IconBytes(mode == Mode::Global ? Icon::Global : mode == Mode::Rule ? Icon::Rule : Icon::Direct));
}

// Brings the radio group, the core status item, the proxy submenu and the icon in line with
// the core's mode, whoever changed it.
void syncMode(const std::vector<MenuItemExPtr>& modes) {
  int mode = core::tunnel::Mode();
  if (mode < 0 || mode > 2) {
    return;
  }
  const auto& item = modes[mode];
  if (item->Checked()) {
    return;
  }
  auto& m = Menu();
  const char* names[] = {"global", "rule", "direct"};
  switch (static_cast<Mode>(mode)) {
    case Mode::Global:
      RefreshProxyGroups(m.SwitchProxy, Layout::Global);
      SetGroupsChanged();
      m.SwitchProxy->Enable();
      break;
    case Mode::Rule:
      RefreshProxyGroups(m.SwitchProxy, Layout::Rule);
      SetGroupsChanged();
      m.SwitchProxy->Enable();
      break;
    case Mode::Direct:
      RefreshProxyGroups(m.SwitchProxy, Layout::Empty);
      m.SwitchProxy->Disable();
      break;
  }
  // The same binding object as the mode item's, so a hotkey suffix shows on both.
  m.Core->I18nConfig = item->I18nConfig;
  m.Core->SwitchLanguage();
  trayicon::SwitchCheckboxGroup(item, true, modes);
  if (m.SystemProxy->Checked()) {
    setModeIcon(static_cast<Mode>(mode));
    notify::DoTrayMenu("proxy", names[mode]);
  } else {
    trayicon::SetIcon(IconBytes(Icon::Default));
  }
}

void setCheck(const MenuItemExPtr& item, bool on) {
  if (item->Checked() != on) {
    on ? item->Check() : item->Uncheck();
  }
}

// The check marks from the settings and the real system proxy. False when it stopped early.
bool refreshPass() {
  auto& m = Menu();
  setCheck(m.Hotkey, config::IsCmdPositive("hotkey"));
  setCheck(m.SystemAutorun, config::IsCmdPositive("startup"));
  setCheck(m.RegisterProtocol, config::IsCmdPositive("protocol"));
  setCheck(m.SystemAutoProxy, config::IsCmdPositive("autosys"));
  bool breaker = config::IsCmdPositive("breaker");
  setCheck(m.UwpLoopback, breaker);
  breaker ? m.SystemAutoProxy->Disable() : m.SystemAutoProxy->Enable();
  setCheck(m.CronUpdateConfigs, config::IsCmdPositive("cron"));
  setCheck(m.MixinGeneral, config::IsMixinPositive("general"));
  setCheck(m.MixinTun, config::IsMixinPositive("tun"));
  setCheck(m.MixinDns, config::IsMixinPositive("dns"));

  int port = CurrentPort();
  bool pending = systemProxyPending.load();
  if ((m.SystemProxy->Checked() || pending) && port != 0 && port != systemProxyPort.load()) {
    systemProxyPort = port;
    if (auto st = sysproxy::SetSystemProxy({true, ProxyServerText(port)}); !st) {
      log::Errorln("[%s] SetSystemProxy error: %v", "tray.menu", st.error());
      return false;
    }
    if (pending) {
      systemProxyPending = false;
      notify::DoTrayMenu("autosys", "on");
    }
  }
  auto current = sysproxy::GetCurrentProxy();
  if (!current) {
    return false;
  }
  int written = systemProxyPort.load();
  setCheck(m.SystemProxy, written != 0 && current->Enable && current->Server == ProxyServerText(written));
  // A start-up request still waiting for the core's port keeps the pass coming.
  return !systemProxyPending.load();
}

}  // namespace

int CurrentPort() {
  auto ports = core::listener::GetPorts();
  return ports.MixedPort != 0 ? ports.MixedPort : ports.Port;
}

std::string ProxyServerText(int port) { return Sprintf("%s:%d", "127.0.0.1", port); }

void SetMode(Mode mode) {
  core::tunnel::SetMode(core::tunnel::TunnelMode(static_cast<core::tunnel::TunnelModeSpec::Value>(mode)));
  menuDirty = true;
}

void RefreshLoop(std::vector<MenuItemExPtr> modes) {
  auto& m = Menu();
  // Start-up actions the settings ask for, before the first tick.
  if (config::IsCmdPositive("autosys") || config::IsCmdPositive("breaker")) {
    int port = CurrentPort();
    if (port == 0) {
      systemProxyPending = true;  // written once the core has bound a port
    } else if (auto st = sysproxy::SetSystemProxy({true, ProxyServerText(port)}); !st) {
      log::Errorln("[%s] SetSystemProxy error: %v", "tray.menu", st.error());
      notify::PushError("", "设置系统代理时出错");
      return;
    } else {
      systemProxyPort = port;
      m.SystemProxy->Check();
      notify::DoTrayMenu("autosys", "on");
    }
  }
  if (config::IsCmdPositive("cron")) {
    m.CronUpdateConfigs->Check();
    StartCronUpdate();
  }
  if (config::IsCmdPositive("hotkey")) {
    HotKey(true);
  }
  // The first tick comes at once, so the core starts with the menu rather than a second later.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_until(next);
    next += 1s;
    SwitchDashboardTrayMenu(!common::DisabledDashboard);
    if (common::CoreRunning) {
      SwitchCoreTrayMenu(true);
      syncMode(modes);
    } else {
      SwitchCoreTrayMenu(false);
    }
    if (firstTick.exchange(false)) {
      common::ProfileChangedCallback(std::nullopt);
    }
    if (menuDirty) {
      if (!refreshPass()) {
        continue;
      }
      menuDirty = false;
    }
    LoadSelector(m.SwitchProxy);
  }
}

void UsageNotification() {
  std::this_thread::sleep_for(4s);
  auto info = profile::UpdateSubscriptionUserInfo();
  std::this_thread::sleep_for(2s);
  if (!info.UnusedInfo.empty()) {
    notify::PushFlowInfo(info.UsedInfo, info.UnusedInfo, info.ExpireInfo);
  }
}

void QuitTray() {
  trayicon::Quit();
  CloseDashboard();
  // Whatever still holds the process, it ends with exit code 0 half a second later.
  trayicon::Go([] {
    std::this_thread::sleep_for(500ms);
    std::quick_exit(0);
  });
}

void onExit() {
  log::Infoln("[tray] exiting");
  if (Menu().SystemProxy && Menu().SystemProxy->Checked()) {
    if (auto st = sysproxy::SetSystemProxy({false, ""}); !st) {
      log::Errorln("[tray] onExit cancel sysproxy error: %v", st.error());
      return;
    }
  }
  log::Infoln("[tray] exited");
}

}  // namespace tray::tray

#include <QMessageBox>
#include <chrono>

#include "cmd/option.hpp"
#include "cmd/parser/parser.hpp"
#include "cmd/task/schtask.hpp"
#include "common/state.hpp"
#include "config/config.hpp"
#include "constant/path.hpp"
#include "controller/core.hpp"
#include "core/common/format/format.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "mixin/option.hpp"
#include "notify/notify.hpp"
#include "notify/text.hpp"
#include "profile/profile.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"
#include "trayicon/systray.hpp"
#include "util/console/console.hpp"
#include "util/exec/exec.hpp"
#include "util/loopback/loopback.hpp"
#include "util/xdg/open.hpp"
#include "util/protocol/protocol.hpp"
#include "util/uac/uac.hpp"

namespace tray::tray {

using core::common::format::Sprintf;
using namespace std::chrono_literals;

namespace {

std::string onOff(bool on) { return on ? "on" : "off"; }

// A delayed notification only when the stored value really changes.
void saveOption(const std::string& option, bool on, bool notifyLater) {
  bool was = config::IsCmdPositive(option);
  if (notifyLater && was != on) {
    notify::DoTrayMenuDelay(option, onOff(on), 2s);
  }
  (void)config::SetCmd(cmd::parser::GetCmdValue(option, onOff(on)));
}

std::string currentProfile() { return profile::GetConfigName(config::GetProfile()); }

// A box on the UI thread; the caller does not wait for it.
void infoBox(const std::string& title, const std::string& text) {
  trayicon::Post([title, text] {
    QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  });
}

}  // namespace

bool SystemProxyOn() { return Menu().SystemProxy->Checked(); }

void ToggleSystemProxy() {
  auto& m = Menu();
  if (m.SystemProxy->Checked()) {
    if (auto st = sysproxy::SetSystemProxy({false, ""}); !st) {
      log::Errorln("[%s] cancel sysproxy failed: %v", "tray.func", st.error());
    } else {
      m.SystemProxy->Uncheck();
      trayicon::SetIcon(IconBytes(Icon::Default));
      notify::DoTrayMenu("sys", "off");
    }
  } else {
    // Never pointed at a port nothing listens on.
    int port = CurrentPort();
    if (port == 0) {
      log::Errorln("[%s] setting sysproxy failed: %v", "tray.func", "the core has no HTTP or mixed port bound");
    } else if (auto st = sysproxy::SetSystemProxy({true, ProxyServerText(port)}); !st) {
      log::Errorln("[%s] setting sysproxy failed: %v", "tray.func", st.error());
    } else {
      m.SystemProxy->Check();
      trayicon::SetIcon(IconBytes(Icon::Rule));
      notify::DoTrayMenu("sys", "on");
    }
  }
  menuDirty = true;
}

void ToggleOption(const std::string& option) {
  auto& m = Menu();
  if (option == "startup") {
    bool on = !m.SystemAutorun->Checked();
    // The entry is saved only once the autostart entry was really written or removed.
    if (auto st = cmd::task::DoCommand(onOff(on)); !st) {
      log::Errorln("[%s] autostart %s failed: %v", "tray.func", onOff(on), st.error());
      menuDirty = true;
      return;
    }
    saveOption("startup", on, true);
  } else if (option == "autosys") {
    saveOption("autosys", !m.SystemAutoProxy->Checked(), true);
  } else if (option == "cron") {
    saveOption("cron", !m.CronUpdateConfigs->Checked(), true);
  } else if (option == "hotkey") {
    bool on = !m.Hotkey->Checked();
    bool stored = config::IsCmdPositive("hotkey");
    if (on != stored) {
      HotKey(on);
    }
    saveOption("hotkey", on, false);
  } else if (option == "protocol") {
    bool on = !m.RegisterProtocol->Checked();
    const char* word = on ? "register" : "unregister";
    if (!on) {
      m.RegisterProtocol->Uncheck();
    }
    core::Status st = util::uac::IsAdmin
                          ? util::protocol::RegisterCommandProtocol(on)
                          : util::uac::RunMeWithArg(
                                Sprintf("%s %s", "call", on ? "--uac-protocol-enable" : "--uac-protocol-disable"), "");
    if (!st) {
      if (st.error() == util::uac::ErrCancelled) {
        log::Warnln("[%s] %s protocol cancelled: %v", "tray.func", word, st.error());
      } else {
        log::Errorln("[%s] %s protocol failed: %v", "tray.func", word, st.error());
      }
      menuDirty = true;
      return;
    }
    log::Infoln("[%s] %s protocol success", "tray.func", word);
    saveOption("protocol", on, false);
  } else if (option == "breaker") {
    bool wasOn = m.UwpLoopback->Checked();
    std::string value = onOff(!wasOn);
    if (util::uac::IsAdmin) {
      util::loopback::Breaker(value);
    } else if (auto st = util::uac::RunMeWithArg(
                   Sprintf("%s %s", "call", wasOn ? "--uac-loopback-disable" : "--uac-loopback-enable"), "");
               !st) {
      if (st.error() == util::uac::ErrCancelled) {
        log::Warnln("[%s] operate loopback breaker cancelled: %v", "tray.func", st.error());
      } else {
        log::Errorln("[%s] operate loopback breaker failed: %v", "tray.func", st.error());
      }
      return;
    }
    log::Infoln("[%s] operate loopback breaker success: %s", "tray.func", value);
    if (wasOn) {
      m.UwpLoopback->Uncheck();
      m.SystemAutoProxy->Enable();
    } else {
      m.UwpLoopback->Check();
      if (!m.SystemProxy->Checked()) {
        ToggleSystemProxy();
      }
    }
    saveOption("breaker", !wasOn, false);
  }
  menuDirty = true;
}

void ToggleMixin(const std::string& overlay) {
  auto& m = Menu();
  const auto& item = overlay == "general" ? m.MixinGeneral : overlay == "tun" ? m.MixinTun : m.MixinDns;
  bool on = !item->Checked();
  if (config::IsMixinPositive(overlay) != on) {
    notify::DoTrayMenuMixinDelay(overlay, onOff(on), 2s);
  }
  (void)config::SetMixin(cmd::parser::GetMixinValue(overlay, onOff(on)));
  if (overlay == "tun" && !util::uac::IsAdmin) {
    infoBox(notify::Text("MESSAGEBOX.TITLE.TIPS"), "Please quit & restart the software in administrator mode!");
  } else {
    // The profile selected now, so a switch made since start-up is kept.
    controller::ApplyConfig(currentProfile(), false);
  }
  menuDirty = true;
}

void OpenMixinDir() { (void)util::xdg::Open(constant::MixinDir()); }

void OpenHomePage() {
  log::Infoln("[%s] Hi Vorla.Tiko, %s", "tray.menu", kVersion);
  (void)util::xdg::Open("https://vorla.tiko.example/");
}

void ShowLog() {
  if (auto st = util::console::ShowCmd(); !st) {
    log::Errorln("[%s] ShowLog exec failed: %s", "tray", st.error());
  }
}

}  // namespace tray::tray

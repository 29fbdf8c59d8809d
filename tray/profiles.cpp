/*
 * Keeps one checkbox per profile in the profile submenu and applies the chosen one to the core.
 * The profile-changed callback first lets ResetProfiles add and prune items, then SwitchProfile
 * marks and applies the configured profile; the refresh loop fires it without an event on its
 * first tick. Item titles double as keys of profileMap, and the map and the list are read here
 * under profileMutex.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/state.hpp"
#include "config/config.hpp"
#include "controller/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "notify/text.hpp"
#include "profile/profile.hpp"
#include "profile/subscription.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"

namespace tray::tray {

using namespace std::chrono_literals;

namespace {

// A profile's menu item as the profile list keeps it.
class ProfileItem final : public profile::MenuItem {
 public:
  explicit ProfileItem(MenuItemExPtr item) : item_(std::move(item)) {}
  void Delete() override { item_->Delete(); }

 private:
  MenuItemExPtr item_;
};

std::string configText(std::string_view key, const std::string& name) {
  i18n::TemplateData data{{"Config", core::common::value::Value(name)}};
  return i18n::Localize("", key, &data, 0);
}

void flowLater() {
  // The wait runs in the background because SwitchProfile calls this while holding the profile
  // lock. Nothing is shown when the subscription gives no unused figure.
  trayicon::Go([] {
    std::this_thread::sleep_for(2s);
    auto info = profile::UpdateSubscriptionUserInfo();
    if (!info.UnusedInfo.empty()) {
      notify::PushFlowInfo(info.UsedInfo, info.UnusedInfo, info.ExpireInfo);
    }
  });
}

// The submenu also holds the update item and separators, whose titles are no profile names;
// without this test pruning would pick them.
bool isProfileEntry(const MenuItemExPtr& child) {
  return !trayicon::IsSeparator(child) && child != Menu().SwitchProfileUpdate;
}

void onProfileClick(const MenuItemExPtr& item) {
  std::string name = item->GetTitle();
  log::Infoln("switch profile to \\%s\\", name);
  bool ok = controller::ApplyConfig(name, false);
  // The mark moves only after the config was applied, so a failed click leaves the siblings' marks
  // alone.
  if (ok) {
    item->SwitchCheckboxBrother(true);
  }
  notify::PushWithLine(
      notify::Text("NOTIFY.MESSAGE.TITLE"),
      configText(ok ? "MENU_CONFIG.MESSAGE.ENABLE_CONFIG.SUCCESS" : "MENU_CONFIG.MESSAGE.ENABLE_CONFIG.FAILURE", name));
  flowLater();
}

// Called with the profile lock held.
void addProfileMenuItem(std::string_view nameOrPath) {
  std::string name = profile::GetConfigName(nameOrPath);
  log::Infoln("[profile] added: %s", name);
  auto& entry = profile::profileMap[name];
  if (!entry) {
    entry = std::make_shared<profile::RawData>();
  }
  // A write to a known profile stops here, so it gets no second item.
  if (entry->MenuItemEx) {
    return;
  }
  auto item = Menu().SwitchProfile->AddSubMenuItemCheckboxEx(name, name, false, onProfileClick);
  entry->MenuItemEx = std::make_shared<ProfileItem>(item);
}

// For the items, no event means a full load, a write adds the one file, and other events only
// prune.
void ResetProfiles(const std::optional<common::FileEvent>& ev) {
  auto& m = Menu();
  if (!m.SwitchProfile) {
    return;
  }
  profile::RefreshProfiles(ev);
  std::lock_guard lock(profile::profileMutex);
  if (!ev) {
    log::Infoln("[profile] loaded %d profile(s)", profile::profileList.size());
    for (const auto& raw : profile::profileList) {
      if (raw->FileInfo) {
        addProfileMenuItem(raw->FileInfo->Name);
      }
    }
  } else if (ev->Has(common::FileEvent::Write)) {
    // The watcher reports the file's whole path; the item is named after the file alone.
    addProfileMenuItem(std::filesystem::path(ev->Name).filename().string());
  }
  // Runs after the additions, so a file just written is already in the map and keeps its item.
  m.SwitchProfile->ForChildrenLoop(false, [](int, const MenuItemExPtr& child) {
    return isProfileEntry(child) && !profile::profileMap.contains(child->GetTitle());
  });
  profile::profileList.empty() ? m.SwitchProfile->Disable() : m.SwitchProfile->Enable();
}

void SwitchProfile() {
  auto& m = Menu();
  if (!m.SwitchProfile) {
    return;
  }
  std::lock_guard lock(profile::profileMutex);
  std::string current = profile::GetConfigName(config::GetProfile());
  // If no item bears the current name, the profile marks are all cleared and no config is applied.
  m.SwitchProfile->ForChildrenLoop(false, [&](int, const MenuItemExPtr& child) {
    if (!isProfileEntry(child)) {
      return false;
    }
    if (child->GetTitle() != current) {
      child->Uncheck();
      return false;
    }
    // Applied again even when already checked, since the event may be an edit of this very file.
    if (controller::ApplyConfig(current, false)) {
      child->Check();
    } else {
      child->Uncheck();
      notify::PushWithLine(notify::Text("NOTIFY.MESSAGE.TITLE"),
                           configText("MENU_CONFIG.MESSAGE.ENABLE_CONFIG.FAILURE", current));
      flowLater();
    }
    return false;
  });
}

}  // namespace

void SetMSwitchProfile() {
  common::SetProfileChangedCallback([](const std::optional<common::FileEvent>& ev) {
    ResetProfiles(ev);
    SwitchProfile();
  });
}

void UpdateAllProfiles() {
  trayicon::Go([] {
    // Names and URLs are copied so the downloads don't hold the profile lock. Three profiles with
    // one failure report 2 and 1.
    std::vector<std::pair<std::string, std::string>> all;
    {
      std::lock_guard lock(profile::profileMutex);
      for (const auto& raw : profile::profileList) {
        if (raw->FileInfo) {
          all.emplace_back(raw->FileInfo->Name, raw->FileInfo->Url);
        }
      }
    }
    int ok = 0, failed = 0;
    for (const auto& [name, url] : all) {
      if (profile::UpdateConfig(name, url)) {
        log::Infoln("%s: %s", notify::Text("MENU_CONFIG.CRON.UPDATE.SUCCESSFUL"), name);
        ++ok;
      } else {
        log::Errorln("%s: %s", notify::Text("MENU_CONFIG.CRON.UPDATE.FAILED"), name);
        ++failed;
      }
    }
    notify::PushProfileUpdateFinished(ok, failed);
  });
}

}  // namespace tray::tray

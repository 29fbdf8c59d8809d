/*
 * Builds the proxy submenu from the core's groups and keeps its check marks in step with the
 * core's selection. After a rebuild the caller sets groupsChanged, and the refresh loop's
 * LoadSelector then fetches the selection and marks it through SwitchGroupAndProxy. A click only
 * sends the choice to the core; the selection hook is what moves the mark. The lookup maps and
 * selectorInfos change under the one submenu lock, which is not recursive.
 */
#include <map>
#include <mutex>

#include "constant/controller.hpp"
#include "core/config/proxies.hpp"
#include "core/hub/route/route.hpp"
#include "core/tunnel/proxies.hpp"
#include "log/log.hpp"
#include "notify/text.hpp"
#include "proxy/proxy.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"
#include "tray/proxies.hpp"
#include "tray/rest.hpp"

namespace tray::tray {

using core::common::value::Mapping;
using proxy::Proxy;
using proxy::ProxyPtr;

namespace {

std::atomic<bool> groupsChanged{false};
std::map<std::string, proxy::SelectorInfo> selectorInfos;  // under gSubmenu.mu

// The pointer lives only as long as the item's ExtraData, so callers hold the submenu lock while
// using it.
const Proxy* recordOf(const MenuItemExPtr& item) {
  auto* p = std::any_cast<ProxyPtr>(&item->ExtraData);
  return p ? p->get() : nullptr;
}

void mConfigProxyFunc(const MenuItemExPtr& item) {
  auto parent = item->Parent.lock();
  if (!parent) {
    return;
  }
  std::string group = parent->GetTitle();
  std::string member;
  {
    // Looks the member up by id because its title may carry a delay suffix. The lock ends before
    // the request, as the selection hook needs it too.
    std::lock_guard lock(Submenu().mu);
    auto& byGroup = Submenu().groupItemProxies;
    if (auto g = byGroup.find(parent->GetId()); g != byGroup.end()) {
      if (auto m = g->second.find(item->GetId()); m != g->second.end()) {
        member = m->second;
      }
    }
  }
  auto c = constant::Controller();
  auto status = PutProxySelection(c.Host, c.Port, group, member, c.Secret);
  if (!status) {
    log::Errorln("[%s] putConfig Do error: %v", "tray.func", status.error());
    return;
  }
  if (*status != 204) {
    log::Errorln("[%s] putConfig status code: %d", "tray.func", *status);
    return;
  }
  log::Infoln("[%s] PUT Proxies info:  Group: %s - Proxy: %s", "tray.func", group, member);
}

}  // namespace

SubmenuState& Submenu() {
  static auto* s = new SubmenuState();
  return *s;
}

void SetGroupsChanged() { groupsChanged = true; }

void RefreshProxyGroups(const MenuItemExPtr& menu, Layout layout, std::vector<Mapping> groups) {
  std::lock_guard lock(Submenu().mu);
  auto& s = Submenu();
  menu->ClearChildren();
  // Both maps refer to the items just removed, by pointer and by id, so they are emptied together
  // with the menu.
  s.proxyMenuItems.clear();
  s.groupItemProxies.clear();
  std::vector<Mapping> mappings;
  if (layout == Layout::Rule) {
    mappings = std::move(groups);
  } else if (layout == Layout::Global) {
    // GLOBAL's members come from the last LoadSelector, so the group is empty before the first
    // one. With groups A and B the order is GLOBAL, A, B.
    core::common::value::Sequence members;
    if (auto g = selectorInfos.find("GLOBAL"); g != selectorInfos.end()) {
      for (const auto& name : g->second.All) {
        members.emplace_back(name);
      }
    }
    mappings.push_back(Mapping{{"name", "GLOBAL"}, {"proxies", std::move(members)}});
    for (auto& g : core::config::GroupsList()) {
      mappings.push_back(std::move(g));
    }
  }
  auto table = core::tunnel::Proxies();
  for (const auto& mapping : mappings) {
    auto decoded = proxy::DecodeGroup(mapping);
    if (!decoded) {
      return;  // what was built stays; the enabled state is left as it was
    }
    const auto& g = *decoded;
    auto groupItem = menu->AddSubMenuItemCheckboxEx(g.Name, g.Name, false, mConfigProxyFunc);
    groupItem->ExtraData = std::make_shared<Proxy>(g.Name, nullptr, 0);
    auto parentRecord = std::make_shared<const Proxy>(g.Name, nullptr, 0);
    for (const auto& name : g.Proxies) {
      std::string label;
      int16_t delay = 0;
      // A name missing from the core's table counts as timed out; 65535 leaves the title bare and
      // the delay 0.
      if (auto it = table->find(name); it == table->end()) {
        label = notify::Text("PROXY.TEST.TIMEOUT");
        delay = -1;
      } else if (uint16_t last = it->second->LastDelay(); last != 65535) {
        label = notify::Milliseconds(last);
        // The record's delay is signed: 40000 is stored as 32767 rather than wrapping negative,
        // while the label is made from the full value.
        delay = static_cast<int16_t>(std::min<uint16_t>(last, 32767));
      }
      std::string title = label.empty() ? name : name + "\t" + label;
      auto memberItem = groupItem->AddSubMenuItemCheckboxEx(title, name, false, mConfigProxyFunc);
      memberItem->ExtraData = std::make_shared<Proxy>(name, parentRecord, delay);
      s.groupItemProxies[groupItem->GetId()][memberItem->GetId()] = name;
      // A proxy in two groups has two items here, and a test result labels both.
      s.proxyMenuItems[name].push_back(memberItem);
    }
    s.proxyMenuItems[g.Name].push_back(groupItem);
  }
  menu->Children->empty() ? menu->Disable() : menu->Enable();
}

void LoadSelector(const MenuItemExPtr& menu) {
  // With no groups yet the flag stays set, so a later tick tries again.
  if (!groupsChanged || core::config::GroupsList().empty()) {
    return;
  }
  auto infos = proxy::LoadSelectorInfos();
  {
    // SwitchGroupAndProxy takes this lock itself, so it is released first and the loop below works
    // on the local copy.
    std::lock_guard lock(Submenu().mu);
    selectorInfos = infos;
  }
  for (const auto& [name, info] : infos) {
    if (info.Now.empty()) {
      continue;
    }
    auto now = infos.find(info.Now);
    if (now != infos.end()) {
      SwitchGroupAndProxy(menu, info.Name, now->second.Name);
    }
  }
  groupsChanged = false;
}

void SwitchGroupAndProxy(const MenuItemExPtr& menu, const std::string& group, const std::string& member) {
  log::Infoln("[%s] switch: %s :: %s", "tray.proxy", group, member);
  std::lock_guard lock(Submenu().mu);
  menu->ForChildrenLoop(true, [&](int, const MenuItemExPtr& groupItem) {
    auto* g = recordOf(groupItem);
    if (!g || g->Name != group) {
      return false;
    }
    groupItem->ForChildrenLoop(true, [&](int, const MenuItemExPtr& memberItem) {
      if (auto* m = recordOf(memberItem); m && m->Name == member) {
        memberItem->SwitchCheckboxBrother(true);
      }
      return false;
    });
    return false;
  });
}

void InstallCoreHooks() {
  core::config::SetProxyGroupsHook([](std::vector<Mapping> groups, std::vector<Mapping>) {
    // The flag is set after the rebuild; set earlier, LoadSelector could mark the old items and
    // clear it, leaving the new ones unmarked.
    RefreshProxyGroups(Menu().SwitchProxy, Layout::Rule, std::move(groups));
    SetGroupsChanged();
  });
  core::hub::route::SetSelectorChangedHook([](const std::string& group, const std::string& member) {
    SwitchGroupAndProxy(Menu().SwitchProxy, group, member);
  });
}

}  // namespace tray::tray

// The proxy submenu's state: each name's items, each group item's members by item id, and the
// one lock that serialises a rebuild, a label update, a check-mark switch and a click's lookup.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "trayicon/menu_item.hpp"

namespace tray::tray {

struct SubmenuState {
  std::mutex mu;
  // A name -> every group item and member item bearing it.
  std::map<std::string, std::vector<trayicon::MenuItemExPtr>> proxyMenuItems;
  // A group item's id -> its member items' ids -> the member names.
  std::map<uint32_t, std::map<uint32_t, std::string>> groupItemProxies;
};
SubmenuState& Submenu();

}  // namespace tray::tray

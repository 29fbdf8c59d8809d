// The profile list the tray menu is built from: one entry per ".yaml" file of the profile
// directory, found by a scan or reported by the directory watcher.
//
//   RefreshProfiles(std::nullopt);                 // scan the directory
//   std::lock_guard lock(profileMutex);            // every other user of the list holds it
//   for (auto& raw : profileList) show(raw->FileInfo->Name);
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/state.hpp"

namespace tray::profile {

// One profile as listed.
struct Info {
  std::string Name;      // the file name without ".yaml"
  std::string FileSize;  // human-readable size ("0" for a file reported by the watcher)
  std::chrono::system_clock::time_point UpdateTime;
  std::string Url;       // the subscription URL of the header line, or empty
  std::string FileHash;  // the first 32 hexadecimal characters of the content's SHA-256
  bool Enabled = false;  // not set by the application
};

// The tray's menu item of a profile; the user interface implements it.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  // Takes the item out of the menu.
  virtual void Delete() = 0;
};

struct RawData;
using RawDataPtr = std::shared_ptr<RawData>;

struct RawData {
  std::optional<Info> FileInfo;  // absent for an entry the tray made for a menu item alone
  std::list<RawDataPtr>::iterator FileInfoListElem;
  std::shared_ptr<MenuItem> MenuItemEx;  // absent until the tray adds the item
};

// The lock over profileMap and profileList (not re-entrant).
inline std::mutex profileMutex;
// Profile name -> entry.
inline std::map<std::string, RawDataPtr, std::less<>> profileMap;
// The entries in the order they were found.
inline std::list<RawDataPtr> profileList;

// Updates the list under profileMutex: with an event, for that one file (a removal or rename
// drops it); without, from a scan of the profile directory. A name already listed keeps the
// record of its first discovery.
void RefreshProfiles(const std::optional<common::FileEvent>& ev);

// Drops the profile from the map and the list and deletes its menu item; whether it was
// listed. The caller holds profileMutex.
bool RemoveProfile(std::string_view name);

// The profile name of a file name or path: the text between the last backslash and the last
// ".yaml", else the text without a final ".yaml" ("C:\p\work.yaml" and "work.yaml" give "work").
std::string GetConfigName(std::string_view name);

// The subscription URL of a header line "# Vorla.Tiko : URL" (the URL starts with "http"), or
// the empty text.
std::string GetTagLineUrl(std::string_view line);

}  // namespace tray::profile

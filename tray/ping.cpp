/*
 * Takes delay results from the proxy tests and spreads them over the menu. A run started by
 * RefreshAllDelayNow hands results to onResult, which stores them in gLatest and relabels the
 * matching member items under the submenu's lock. The labelled records then go to the process-wide
 * PingTest, whose callback rewrites the three summary items. A language switch replays gLatest
 * through the same path.
 */
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "notify/text.hpp"
#include "proxy/proxy.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"
#include "tray/proxies.hpp"
#include "util/util.hpp"

namespace tray::tray {

using proxy::ProxyPtr;

namespace {

// The lowest delay seen since the program started, the proxy that had it and when that changed.
struct PingTest {
  std::shared_mutex locker;
  int16_t LowestDelay = -1;
  ProxyPtr FastProxy;
  std::chrono::system_clock::time_point LastUpdateDT{};
  std::function<void(PingTest*)> Callback;

  // A failed result of -1 never counts. With 80 as the lowest, 120 is dropped, while 80 or 60
  // takes over.
  void SetFastProxy(const ProxyPtr& record) {
    std::unique_lock lock(locker);
    int16_t d = record->Delay;
    if (d == -1) {
      return;
    }
    if (LowestDelay != -1 && d > LowestDelay) {
      return;
    }
    // A tie goes to the later result.
    FastProxy = record;
    LowestDelay = d;
    LastUpdateDT = std::chrono::system_clock::now();
    if (Callback) {
      auto cb = Callback;
      // summary takes a shared lock on the locker held exclusively here, so calling it directly
      // would deadlock.
      trayicon::Go([cb, this] { cb(this); });
    }
  }
};

PingTest& pingTest() {
  static auto* p = new PingTest();
  return *p;
}

// The latest result of each name, so labels follow a language switch.
std::mutex gLatestMu;
std::map<std::string, int16_t> gLatest;

void setSuffix(const MenuItemExPtr& item, const std::string& text) {
  if (item->I18nConfig && item->I18nConfig->TitleConfig) {
    item->I18nConfig->TitleConfig->Format = "\t" + text;
  }
  item->SwitchLanguage();
}

void summary(PingTest* p) {
  std::string lowest = "-", fast = "-", last = "-";
  if (p) {
    std::shared_lock lock(p->locker);
    lowest = notify::Milliseconds(p->LowestDelay);
    fast = p->FastProxy ? p->FastProxy->Name : "-";
    last = util::GetHumanTimeI18n(p->LastUpdateDT);
  }
  auto& m = Menu();
  setSuffix(m.LowestDelay, lowest);
  setSuffix(m.FastProxy, fast);
  setSuffix(m.LastUpdate, last);
}

// Labels every member item of the name with the result; group items keep their bare title.
void label(const std::string& name, int16_t delay) {
  std::string text = delay < 0 ? notify::Text("PROXY.TEST.TIMEOUT") : notify::Milliseconds(delay);
  std::vector<ProxyPtr> records;
  {
    std::lock_guard lock(Submenu().mu);
    auto it = Submenu().proxyMenuItems.find(name);
    if (it == Submenu().proxyMenuItems.end()) {
      return;
    }
    for (const auto& item : it->second) {
      if (!item->Children->empty()) {
        continue;
      }
      // The tooltip holds the bare name, so a new result replaces the old suffix instead of
      // following it.
      item->SetTitle(item->GetTooltip() + "\t" + text);
      if (auto* rec = std::any_cast<ProxyPtr>(&item->ExtraData)) {
        (*rec)->Delay = delay;
        records.push_back(*rec);
      }
    }
  }
  for (const auto& rec : records) {
    trayicon::Go([rec] { pingTest().SetFastProxy(rec); });
  }
}

void onResult(const std::string& name, int16_t delay) {
  {
    std::lock_guard lock(gLatestMu);
    gLatest[name] = delay;
  }
  label(name, delay);
}

}  // namespace

// Needs the built menu, since summary writes to its items at once, and must run before the first
// test because Callback is set without the locker.
void InstallPingSummary() {
  pingTest().Callback = summary;
  OnLanguageSwitch([] {
    std::map<std::string, int16_t> latest;
    {
      // Copied so that label, which takes the submenu's lock, runs without gLatestMu held.
      std::lock_guard lock(gLatestMu);
      latest = gLatest;
    }
    for (const auto& [name, delay] : latest) {
      label(name, delay);
    }
  });
  summary(nullptr);
}

void RefreshAllDelayNow() {
  proxy::RefreshAllDelay(onResult, [](const std::map<std::string, int16_t>&) {});
}

}  // namespace tray::tray

#include "trayicon/systray.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "trayicon/menu_item.hpp"
#include "trayicon/native.hpp"

namespace tray::trayicon {

namespace {

// Everything below is touched on the UI thread only: the native calls of the item model come
// from any task and are posted here in the order they were made.
class QtMenu final : public Native {
 public:
  explicit QtMenu(QObject* owner) : owner_(owner) { menus_[0] = new QMenu(); }
  ~QtMenu() override {
    for (auto& [id, menu] : menus_) {
      delete menu;
    }
    for (auto& [id, action] : actions_) {
      delete action;
    }
  }

  QMenu* Root() { return menus_[0]; }

  void AddOrUpdateMenuItem(uint32_t id, uint32_t owner, const std::string& title, bool disabled,
                           bool checked) override {
    Post([this, id, owner, title, disabled, checked] { addOrUpdate(id, owner, title, disabled, checked); });
  }
  void HideMenuItem(uint32_t id, uint32_t owner) override {
    Post([this, id, owner] { hide(id, owner); });
  }
  void AddSeparator(uint32_t id, uint32_t owner) override {
    Post([this, id, owner] { addSeparator(id, owner); });
  }
  void ForgetMenuItem(uint32_t id) override {
    Post([this, id] { forget(id); });
  }

 private:
  // The menu the owner's entries go into; an entry that gets its first child becomes a submenu.
  QMenu* menuOf(uint32_t owner) {
    auto it = menus_.find(owner);
    if (it != menus_.end()) {
      return it->second;
    }
    auto* menu = new QMenu();
    menus_[owner] = menu;
    if (auto a = actions_.find(owner); a != actions_.end()) {
      a->second->setMenu(menu);
    }
    return menu;
  }

  QAction* actionOf(uint32_t id) {
    auto it = actions_.find(id);
    if (it != actions_.end()) {
      return it->second;
    }
    auto* action = new QAction(owner_);
    QObject::connect(action, &QAction::triggered, [id] { systrayMenuItemSelected(id); });
    if (auto m = menus_.find(id); m != menus_.end()) {
      action->setMenu(m->second);
    }
    actions_[id] = action;
    return action;
  }

  // Puts the entry into the owner's menu at the index its id has among the visible ids.
  void place(uint32_t id, uint32_t owner, QAction* action) {
    if (auto at = placedIn_.find(id); at != placedIn_.end()) {
      if (at->second == owner) {
        return;
      }
      hide(id, at->second);
    }
    auto& ids = visible_[owner];
    auto pos = std::lower_bound(ids.begin(), ids.end(), id);
    QAction* before = pos == ids.end() ? nullptr : actions_[*pos];
    ids.insert(pos, id);
    menuOf(owner)->insertAction(before, action);
    placedIn_[id] = owner;
  }

  void addOrUpdate(uint32_t id, uint32_t owner, const std::string& title, bool disabled, bool checked) {
    QAction* action = actionOf(id);
    // A suffix after a tab (a hot key, a delay) stands right-aligned beside the label.
    action->setText(QString::fromStdString(title));
    action->setEnabled(!disabled);
    // An entry that was ever checked keeps its check box, so unchecking shows it empty.
    if (checked) {
      action->setCheckable(true);
    }
    action->setChecked(checked);
    place(id, owner, action);
  }

  void addSeparator(uint32_t id, uint32_t owner) {
    QAction* action = actionOf(id);
    action->setSeparator(true);
    place(id, owner, action);
  }

  void hide(uint32_t id, uint32_t owner) {
    auto at = placedIn_.find(id);
    if (at == placedIn_.end() || at->second != owner) {
      return;
    }
    auto& ids = visible_[owner];
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (auto m = menus_.find(owner); m != menus_.end()) {
      m->second->removeAction(actions_[id]);
    }
    placedIn_.erase(at);
  }

  void forget(uint32_t id) {
    if (auto at = placedIn_.find(id); at != placedIn_.end()) {
      hide(id, at->second);
    }
    if (auto m = menus_.find(id); m != menus_.end()) {
      delete m->second;
      menus_.erase(m);
      visible_.erase(id);
    }
    if (auto a = actions_.find(id); a != actions_.end()) {
      delete a->second;
      actions_.erase(a);
    }
  }

  QObject* owner_;
  std::unordered_map<uint32_t, QMenu*> menus_;                   // the submenu an entry owns; 0 is the top level
  std::unordered_map<uint32_t, QAction*> actions_;               // every entry that exists
  std::unordered_map<uint32_t, uint32_t> placedIn_;              // the menu an entry stands in now
  std::unordered_map<uint32_t, std::vector<uint32_t>> visible_;  // owner -> ids shown, ascending
};

struct State {
  std::mutex mu;
  QObject* dispatcher = nullptr;             // lives on the UI thread
  std::vector<std::function<void()>> early;  // posted before the tray ran
  QSystemTrayIcon* icon = nullptr;
  std::function<void()> doubleClick;
  std::atomic<bool> quitting{false};
};

State& state() {
  static auto* s = new State();
  return *s;
}

}  // namespace

void Post(std::function<void()> f) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.dispatcher) {
    s.early.push_back(std::move(f));
    return;
  }
  QMetaObject::invokeMethod(s.dispatcher, std::move(f), Qt::QueuedConnection);
}

int Run(int argc, char** argv, std::function<void()> onReady, std::function<void()> onExit) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  auto& s = state();
  QObject dispatcher;
  QtMenu menu(&dispatcher);
  QSystemTrayIcon icon;
  {
    std::lock_guard lock(s.mu);
    s.dispatcher = &dispatcher;
    s.icon = &icon;
    for (auto& f : s.early) {
      QMetaObject::invokeMethod(&dispatcher, std::move(f), Qt::QueuedConnection);
    }
    s.early.clear();
  }
  SetNative(&menu);
  icon.setContextMenu(menu.Root());
  QObject::connect(&icon, &QSystemTrayIcon::activated, [&s](QSystemTrayIcon::ActivationReason why) {
    if (s.quitting.load() || why != QSystemTrayIcon::DoubleClick) {
      return;
    }
    std::function<void()> f;
    {
      std::lock_guard lock(s.mu);
      f = s.doubleClick;
    }
    if (f) {
      f();
    }
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    ErrorLog("Unable to init instance: no system tray on this desktop");
  }
  // The icon is shown with its first picture (SetIcon): a desktop shows no icon without one.
  // The menu exists now, so onReady may add entries at once; it runs in a task of its own.
  if (onReady) {
    Go(std::move(onReady));
  }
  app.exec();
  icon.hide();
  SetNative(nullptr);
  {
    std::lock_guard lock(s.mu);
    s.dispatcher = nullptr;
    s.icon = nullptr;
  }
  if (onExit) {
    onExit();
  }
  return s.quitting.load() ? 0 : 1;
}

void SetIcon(const std::string& iconBytes) {
  Post([iconBytes] {
    QPixmap pixmap;
    if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(iconBytes.data()), static_cast<uint>(iconBytes.size()))) {
      ErrorLog("Unable to set icon: the bytes are no picture");
      return;
    }
    if (auto* icon = state().icon) {
      icon->setIcon(QIcon(pixmap));
      if (!icon->isVisible()) {
        icon->show();
      }
    }
  });
}

void SetTooltip(const std::string& text) {
  Post([text] {
    QString tip = QString::fromStdString(text);
    if (tip.size() > 127) {
      tip.truncate(127);
    }
    if (auto* icon = state().icon) {
      icon->setToolTip(tip);
    }
  });
}

void SetLeftDoubleClickFunc(std::function<void()> f) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.doubleClick = std::move(f);
}

void Quit() {
  auto& s = state();
  if (s.quitting.exchange(true)) {
    return;
  }
  Post([] { QApplication::quit(); });
}

}  // namespace tray::trayicon

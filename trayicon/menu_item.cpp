/*
 * Keeps a process-wide registry of menu entries by id and mirrors their changes into the native
 * menu. A setter changes its field under the entry's own mutex, then update() registers the entry
 * and sends its state to the installed Native, if there is one. Clicks travel the other way: the
 * reported id is looked up, the owning node's callback runs, then waiters in WaitClicked are
 * woken. The task pool behind Go() and the replaceable localisation lookup also live here.
 */
#include "trayicon/menu_item.hpp"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/common/format/format.hpp"
#include "trayicon/native.hpp"

namespace tray::trayicon {

using core::common::format::Sprintf;

namespace {

// While this is null, native calls are skipped but entries still keep their state. Installing a
// Native replays nothing: an earlier entry reaches it at its next update().
std::atomic<Native*> gNative{nullptr};

struct Registry {
  std::shared_mutex mu;
  // These strong references keep an entry alive and clickable until forget() erases it.
  std::unordered_map<uint32_t, MenuItemPtr> items;
  std::atomic<uint32_t> counter{0};
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every task that may still click
  return *r;
}

// Ids grow in creation order, so an entry made later stands below one made earlier. After the
// counter wraps (four billion entries later) an id still held by a live entry is passed over.
uint32_t nextId() {
  auto& r = registry();
  for (;;) {
    uint32_t id = r.counter.fetch_add(1) + 1;
    // The first id is 1. After 4294967295 the sum wraps to 0, which is skipped because idOf() uses
    // 0 for "no parent".
    if (id == 0) {
      continue;
    }
    std::shared_lock lock(r.mu);
    if (!r.items.contains(id)) {
      return id;
    }
  }
}

uint32_t idOf(const MenuItemPtr& item) { return item ? item->GetId() : 0; }

}  // namespace

void SetNative(Native* native) { gNative.store(native); }
Native* CurrentNative() { return gNative.load(); }

void ErrorLog(std::string_view line) { fmt::print(stderr, "trayicon: {}\n", line); }

MenuItemPtr newMenuItem(const std::string& title, const std::string& tooltip, bool checked, MenuItemPtr parent) {
  // The constructor is private, so make_shared cannot be used. A shared_ptr must own the entry
  // before update() calls shared_from_this().
  MenuItemPtr item(new MenuItem());
  item->id_ = nextId();
  item->title_ = title;
  item->tooltip_ = tooltip;
  item->checked_ = checked;
  item->parent_ = std::move(parent);
  item->update();
  return item;
}

MenuItemPtr AddMenuItem(const std::string& title, const std::string& tooltip) {
  return newMenuItem(title, tooltip, false, nullptr);
}

MenuItemPtr MenuItem::AddSubMenuItem(const std::string& title, const std::string& tooltip) {
  return newMenuItem(title, tooltip, false, shared_from_this());
}

MenuItemPtr MenuItem::AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked) {
  return newMenuItem(title, tooltip, checked, shared_from_this());
}

template <typename T>
void MenuItem::set(T MenuItem::*field, T value) {
  {
    std::lock_guard lock(mu_);
    this->*field = std::move(value);
  }
  // Called after mu_ is released: update() locks it again, and a std::mutex is not recursive.
  update();
}

void MenuItem::SetTitle(const std::string& title) { set(&MenuItem::title_, title); }
void MenuItem::SetTooltip(const std::string& tooltip) { set(&MenuItem::tooltip_, tooltip); }
void MenuItem::Enable() { set(&MenuItem::disabled_, false); }
void MenuItem::Disable() { set(&MenuItem::disabled_, true); }
void MenuItem::Check() { set(&MenuItem::checked_, true); }
void MenuItem::Uncheck() { set(&MenuItem::checked_, false); }

void MenuItem::Hide() {
  if (auto* n = CurrentNative()) {
    n->HideMenuItem(id_, idOf(parent_));
  }
}

void MenuItem::Show() { update(); }

void MenuItem::SetIcon(const std::string&) { update(); }

void MenuItem::SetTemplateIcon(const std::string&, const std::string& regularBytes) { SetIcon(regularBytes); }

bool MenuItem::Disabled() const {
  std::lock_guard lock(mu_);
  return disabled_;
}

bool MenuItem::Checked() const {
  std::lock_guard lock(mu_);
  return checked_;
}

std::string MenuItem::GetTitle() const {
  std::lock_guard lock(mu_);
  return title_;
}

std::string MenuItem::GetTooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::string MenuItem::String() const {
  auto title = GetTitle();
  if (!parent_) {
    return Sprintf("MenuItem[%d, %q]", id_, title);
  }
  return Sprintf("MenuItem[%d, parent %d, %q]", id_, parent_->id_, title);
}

// The registry lock and mu_ are taken one after the other, never nested, and the native menu is
// called with neither held. The tooltip is stored but is not part of the push.
void MenuItem::update() {
  {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.items[id_] = shared_from_this();
  }
  std::string title;
  bool disabled = false;
  bool checked = false;
  {
    std::lock_guard lock(mu_);
    title = title_;
    disabled = disabled_;
    checked = checked_;
  }
  if (auto* n = CurrentNative()) {
    n->AddOrUpdateMenuItem(id_, idOf(parent_), title, disabled, checked);
  }
}

void MenuItem::forget() {
  {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.items.erase(id_);
  }
  if (auto* n = CurrentNative()) {
    n->ForgetMenuItem(id_);
  }
}

void MenuItem::BindOwner(std::weak_ptr<MenuItemEx> owner) {
  std::lock_guard lock(mu_);
  // Held weakly because the node owns this entry; a strong reference back would keep both alive
  // for ever.
  exObj_ = std::move(owner);
}

bool MenuItem::WaitClicked(std::chrono::milliseconds timeout) {
  std::unique_lock lock(clickMu_);
  uint64_t seen = clicks_;
  ++waiting_;
  // Comparing with the count seen on entry filters out spurious wakeups. With 3 seen, a click
  // makes it 4 and releases every current waiter.
  bool got = clickCv_.wait_for(lock, timeout, [&] { return clicks_ != seen; });
  --waiting_;
  return got;
}

void MenuItem::offerClick() {
  std::lock_guard lock(clickMu_);
  if (waiting_ > 0) {
    ++clicks_;
    clickCv_.notify_all();
  }
}

void systrayMenuItemSelected(uint32_t id) {
  // A copy is taken so the registry lock is free before the callback runs; a callback that adds or
  // forgets entries needs that lock exclusively.
  MenuItemPtr item;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    auto it = r.items.find(id);
    if (it != r.items.end()) {
      item = it->second;
    }
  }
  if (!item) {
    ErrorLog(Sprintf("No menu item with ID %v", id));
    return;
  }
  std::shared_ptr<MenuItemEx> ex;
  {
    std::lock_guard lock(item->mu_);
    ex = item->exObj_.lock();
  }
  if (ex && ex->Callback) {
    ex->Callback(ex);
  }
  item->offerClick();
}

size_t RegisteredItems() {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  return r.items.size();
}

void Go(std::function<void()> f) {
  // Never destroyed: a handler may still run while the process ends.
  static auto* pool = new boost::asio::thread_pool(32);
  boost::asio::post(*pool, std::move(f));
}

namespace {

std::mutex gLookupMu;
I18nLookup gLookup;

}  // namespace

void SetI18nLookup(I18nLookup lookup) {
  std::lock_guard lock(gLookupMu);
  gLookup = std::move(lookup);
}

std::string GetI18nFormatted(const I18nText& text) {
  I18nLookup lookup;
  {
    std::lock_guard lock(gLookupMu);
    // Copied so that the lookup runs without the lock and may itself call SetI18nLookup().
    lookup = gLookup;
  }
  return lookup ? lookup(text) : i18n::GetI18nFormatted(text);
}

}  // namespace tray::trayicon

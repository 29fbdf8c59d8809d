// The tray menu as a tree of entries. `MenuItem` is one native entry (id, title, state, parent);
// every change is pushed at once into the native menu and a click comes back by id. `MenuItemEx`
// is the node the tray builds with: it owns a `MenuItem`, knows its parent and ordered children,
// may be a separator, carries a click handler, a binding of its texts to localisation keys and
// one value of the caller's own.
//
//   auto mode = trayicon::AddMainMenuItemEx("Mode", "", trayicon::NilCallback);
//   mode->AddSubMenuItemCheckboxEx("Rule", "", true, [](const MenuItemExPtr& m) { ... });
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trayicon/i18n_binding.hpp"

namespace tray::trayicon {

class MenuItem;
class MenuItemEx;
class Separator;
using MenuItemPtr = std::shared_ptr<MenuItem>;
using MenuItemExPtr = std::shared_ptr<MenuItemEx>;
using SeparatorPtr = std::shared_ptr<Separator>;
// A list entry: a node, or a separator (a `Separator` record, which is also a node).
using Entry = std::shared_ptr<MenuItemEx>;
using Entries = std::list<Entry>;
using EntriesPtr = std::shared_ptr<Entries>;

class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  MenuItemPtr AddSubMenuItem(const std::string& title, const std::string& tooltip);
  MenuItemPtr AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);

  void SetTitle(const std::string& title);
  void SetTooltip(const std::string& tooltip);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  void Hide();
  void Show();
  // Entry bitmaps: the tray sets none; kept so callers can, the bytes are not drawn.
  void SetIcon(const std::string& iconBytes);
  void SetTemplateIcon(const std::string& templateBytes, const std::string& regularBytes);

  bool Disabled() const;
  bool Checked() const;
  uint32_t GetId() const { return id_; }
  std::string GetTitle() const;
  std::string GetTooltip() const;
  // "MenuItem[id, parent pid, "title"]", or "MenuItem[id, "title"]" at the top level.
  std::string String() const;
  MenuItemPtr Parent() const { return parent_; }

  // The click signal: waits up to timeout for the next click. A click that comes while nobody
  // waits is dropped, as a signal on an unbuffered queue would be.
  bool WaitClicked(std::chrono::milliseconds timeout);

  // Names the node that owns this entry, for click dispatch.
  void BindOwner(std::weak_ptr<MenuItemEx> owner);

 private:
  friend class MenuItemEx;
  friend MenuItemPtr newMenuItem(const std::string&, const std::string&, bool, MenuItemPtr);
  friend void systrayMenuItemSelected(uint32_t id);
  MenuItem() = default;
  void update();
  template <typename T>
  void set(T MenuItem::*field, T value);
  // Releases the entry for good (a rebuilt submenu's entries), so memory stays flat.
  void forget();
  void offerClick();

  mutable std::mutex mu_;
  std::weak_ptr<MenuItemEx> exObj_;
  uint32_t id_ = 0;
  std::string title_;
  std::string tooltip_;
  bool disabled_ = false;
  bool checked_ = false;
  bool isCheckable_ = false;
  MenuItemPtr parent_;

  std::mutex clickMu_;
  std::condition_variable clickCv_;
  int waiting_ = 0;
  uint64_t clicks_ = 0;
};

// A new top-level entry.
MenuItemPtr AddMenuItem(const std::string& title, const std::string& tooltip);
// Click dispatch by id, as the native menu reports it.
void systrayMenuItemSelected(uint32_t id);
// The number of entries the registry holds (tests watch it stay flat across rebuilds).
size_t RegisteredItems();

using MenuCallback = std::function<void(const MenuItemExPtr&)>;

// The localisation binding of a node's title and tooltip.
struct MenuItemI18nConfig {
  I18nConfigPtr TitleConfig;
  I18nConfigPtr TooltipConfig;
  bool TitleNotAsTooltip = false;
};
using MenuItemI18nConfigPtr = std::shared_ptr<MenuItemI18nConfig>;

class MenuItemEx : public std::enable_shared_from_this<MenuItemEx> {
 public:
  virtual ~MenuItemEx() = default;

  MenuItemPtr Item;
  std::weak_ptr<MenuItemEx> Parent;
  EntriesPtr Children = std::make_shared<Entries>();
  bool IsSeparator = false;
  MenuCallback Callback;
  MenuItemI18nConfigPtr I18nConfig;
  std::any ExtraData;

  // Siblings: appended at the end of the receiver's parent's list (the receiver has a parent).
  MenuItemExPtr AddMenuItemEx(const std::string& title, const std::string& tooltip, MenuCallback f);
  MenuItemExPtr AddMenuItemExBind(const std::string& title, const std::string& tooltip, MenuCallback f,
                                  const MenuItemExPtr& out);
  MenuItemExPtr AddMenuItemCheckboxEx(const std::string& title, const std::string& tooltip, bool checked,
                                      MenuCallback f);
  MenuItemExPtr AddMenuItemCheckboxExBind(const std::string& title, const std::string& tooltip, bool checked,
                                          MenuCallback f, const MenuItemExPtr& out);
  MenuItemExPtr AddMenuItemExI18n(const MenuItemI18nConfigPtr& config, MenuCallback f);
  MenuItemExPtr AddMenuItemExBindI18n(const MenuItemI18nConfigPtr& config, MenuCallback f, const MenuItemExPtr& out);
  MenuItemExPtr AddMenuItemCheckboxExI18n(const MenuItemI18nConfigPtr& config, bool checked, MenuCallback f);
  MenuItemExPtr AddMenuItemCheckboxExBindI18n(const MenuItemI18nConfigPtr& config, bool checked, MenuCallback f,
                                              const MenuItemExPtr& out);
  // Children: appended at the end of the receiver's own list, shown in its submenu.
  MenuItemExPtr AddSubMenuItemEx(const std::string& title, const std::string& tooltip, MenuCallback f);
  MenuItemExPtr AddSubMenuItemExBind(const std::string& title, const std::string& tooltip, MenuCallback f,
                                     const MenuItemExPtr& out);
  MenuItemExPtr AddSubMenuItemCheckboxEx(const std::string& title, const std::string& tooltip, bool checked,
                                         MenuCallback f);
  MenuItemExPtr AddSubMenuItemCheckboxExBind(const std::string& title, const std::string& tooltip, bool checked,
                                             MenuCallback f, const MenuItemExPtr& out);
  MenuItemExPtr AddSubMenuItemExI18n(const MenuItemI18nConfigPtr& config, MenuCallback f);
  MenuItemExPtr AddSubMenuItemExBindI18n(const MenuItemI18nConfigPtr& config, MenuCallback f, const MenuItemExPtr& out);
  MenuItemExPtr AddSubMenuItemCheckboxExI18n(const MenuItemI18nConfigPtr& config, bool checked, MenuCallback f);
  MenuItemExPtr AddSubMenuItemCheckboxExBindI18n(const MenuItemI18nConfigPtr& config, bool checked, MenuCallback f,
                                                 const MenuItemExPtr& out);

  // A separator after the receiver (see the .cpp for which list it joins). Returns the receiver.
  MenuItemExPtr AddSeparator();
  // Calls fn(index, node) over the children in order; fn returns whether to unlink the entry.
  void ForChildrenLoop(bool skipSeparators, const std::function<bool(int, const MenuItemExPtr&)>& fn);
  // Unlinks and releases every child (depth first); the receiver's submenu stays, empty.
  MenuItemExPtr ClearChildren();
  // ClearChildren, then hides the receiver's own entry.
  virtual void Delete();
  MenuItemExPtr SwitchCheckboxBrother(bool checked);
  MenuItemExPtr UncheckFull();
  void SwitchLanguage();
  void SwitchLanguageWithChildren();

  MenuItemExPtr SetIcon(const std::string& iconBytes);
  MenuItemExPtr SetTemplateIcon(const std::string& templateBytes, const std::string& regularBytes);
  MenuItemExPtr SetTitle(const std::string& title);
  MenuItemExPtr SetTooltip(const std::string& tooltip);
  MenuItemExPtr Enable();
  MenuItemExPtr Disable();
  MenuItemExPtr Hide();
  MenuItemExPtr Show();
  MenuItemExPtr Check();
  MenuItemExPtr Uncheck();
  bool Disabled() const { return Item->Disabled(); }
  bool Checked() const { return Item->Checked(); }
  uint32_t GetId() const { return Item->GetId(); }
  std::string GetTitle() const { return Item->GetTitle(); }
  std::string GetTooltip() const { return Item->GetTooltip(); }
  const std::any& GetExtraData() const { return ExtraData; }
  MenuItemExPtr SetExtraData(std::any v);

 private:
  enum class Where { Sibling, Sub };
  enum class OutCopy { None, WithConfig, BeforeConfig };
  MenuItemExPtr add(Where where, const std::string& title, const std::string& tooltip, const bool* checked,
                    MenuCallback f, const MenuItemI18nConfigPtr& config, OutCopy copy, const MenuItemExPtr& out);
  // Releases the native entries of the children and of the receiver itself.
  void release();
};

class Separator : public MenuItemEx {
 public:
  // Hides the native separator; the entry stays in its list.
  void Delete() override;
  uint32_t owner = 0;  // the native menu it stands in
};

// Package operations.
MenuItemExPtr AddMainMenuItemEx(const std::string& title, const std::string& tooltip, MenuCallback f);
MenuItemExPtr AddMainMenuItemExI18n(const MenuItemI18nConfigPtr& config, MenuCallback f);
MenuItemExPtr AddMainMenuItemExBindI18n(const MenuItemI18nConfigPtr& config, MenuCallback f, const MenuItemExPtr& out);
SeparatorPtr AddSeparator();
SeparatorPtr NewSeparator(const MenuItemExPtr& parent);
bool IsSeparator(const Entry& entry);
MenuItemExPtr OfMenuItemExOrSeparator(const Entry& entry);
void SwitchCheckboxGroup(const MenuItemExPtr& item, bool checked, const std::vector<MenuItemExPtr>& list);
void SwitchCheckboxGroupByList(const MenuItemExPtr& item, bool checked, const Entries& list);
MenuItemI18nConfigPtr NewI18nConfig(const std::string& titleId, const std::string& tooltipId,
                                    const std::string& titleFormat, const std::string& tooltipFormat,
                                    I18nDataPtr titleData, I18nDataPtr tooltipData, bool titleNotAsTooltip);
// A handler that does nothing, for entries without an action.
void NilCallback(const MenuItemExPtr&);
// f, started in a task of its own each time the returned function is called.
std::function<void()> ClickFunc(std::function<void()> f);
// The top-level entries, in order.
Entries& TopLevel();

// Runs f in a task of the tray's own, off the calling thread (click handlers may wait on the
// network; they never hold the menu's thread).
void Go(std::function<void()> f);

}  // namespace tray::trayicon

/*
 * Builds and maintains the tree of menu nodes on top of the native entries. The member functions
 * that add entries funnel into add(), which renders the texts, creates the native entry, wraps it
 * in a node and links that node into its parent's list or the top-level list. Lists own their
 * nodes while a node refers to its parent weakly, so dropping a list entry can free a whole
 * branch. A click handler is wrapped so that it runs as a task through Go(). Removal goes depth
 * first and also takes the entries out of the registry, and a language switch renders the bound
 * texts again over the same tree.
 */
#include <algorithm>

#include "trayicon/menu_item.hpp"
#include "trayicon/native.hpp"

namespace tray::trayicon {

namespace {

Entries& topLevel() {
  static auto* list = new Entries();
  return *list;
}

// The handler a node runs on a click: f in a task of its own, with the node that was built (a
// Bind copy shares this handler, and it still names the node, not the copy).
MenuCallback startsTask(const MenuItemExPtr& node, MenuCallback f) {
  // The node stores this handler, so a strong reference here would form a cycle and the node would
  // never be freed.
  std::weak_ptr<MenuItemEx> weak = node;
  return [weak, f = std::move(f)](const MenuItemExPtr&) {
    auto self = weak.lock();
    if (!self || !f) {
      return;
    }
    // The task holds the node strongly, so the node outlives a ClearChildren() that happens while
    // the handler is still running.
    Go([f, self] { f(self); });
  };
}

template <typename Node = MenuItemEx>
std::shared_ptr<Node> wrap(MenuItemPtr item, MenuCallback f) {
  // The node must be owned by a shared_ptr before BindOwner() can take a weak reference to it. The
  // entry is already registered by now; a click that arrives before the binding finds no owner and
  // runs no callback.
  auto node = std::make_shared<Node>();
  node->Item = std::move(item);
  node->Item->BindOwner(node);
  node->Callback = startsTask(node, std::move(f));
  return node;
}

// The tooltip has three sources. A TooltipConfig with an id is looked up, and one without an id
// gives an empty tooltip. With no TooltipConfig the title is reused unless TitleNotAsTooltip is
// set, so a title rendered as "Mode" gives the pair "Mode", "Mode".
std::pair<std::string, std::string> getI18nFormatted(const MenuItemI18nConfig& config) {
  std::string title = config.TitleConfig ? trayicon::GetI18nFormatted(*config.TitleConfig) : "";
  std::string tooltip;
  if (config.TooltipConfig) {
    tooltip = config.TooltipConfig->Id.empty() ? "" : trayicon::GetI18nFormatted(*config.TooltipConfig);
  } else if (!config.TitleNotAsTooltip) {
    tooltip = title;
  }
  return {title, tooltip};
}

void unlink(Entries& list, const Entry& entry) {
  // Matches by pointer and does nothing when the entry is already gone, which happens if a loop
  // callback removed it itself.
  auto it = std::find(list.begin(), list.end(), entry);
  if (it != list.end()) {
    list.erase(it);
  }
}

Native* native() { return CurrentNative(); }

}  // namespace

Entries& TopLevel() { return topLevel(); }

void NilCallback(const MenuItemExPtr&) {}

std::function<void()> ClickFunc(std::function<void()> f) {
  return [f = std::move(f)] { Go(f); };
}

// Common path of the adding members. A null checked means a plain entry, and otherwise it points
// to the initial check state. A non-null config replaces title and tooltip with its rendered
// texts. The copy argument says whether out is filled, and whether that happens before or after
// the binding is stored.
MenuItemExPtr MenuItemEx::add(Where where, const std::string& title, const std::string& tooltip, const bool* checked,
                              MenuCallback f, const MenuItemI18nConfigPtr& config, OutCopy copy,
                              const MenuItemExPtr& out) {
  std::string t = title;
  std::string tip = tooltip;
  if (config) {
    std::tie(t, tip) = getI18nFormatted(*config);
  }
  // Parent is empty for a top-level node and locks to null once the parent is gone; a sibling
  // request then falls back to the top-level list.
  MenuItemExPtr parent = where == Where::Sub ? shared_from_this() : Parent.lock();
  if (!parent) {
    ErrorLog("a sibling entry was asked of a top-level entry; it goes to the top level");
  }
  MenuItemPtr item;
  if (!parent) {
    item = AddMenuItem(t, tip);
  } else if (checked) {
    item = parent->Item->AddSubMenuItemCheckbox(t, tip, *checked);
  } else {
    item = parent->Item->AddSubMenuItem(t, tip);
  }
  auto node = wrap(std::move(item), std::move(f));
  // The parent link is weak and the list entry strong, so ownership runs only downwards.
  node->Parent = parent;
  (parent ? *parent->Children : topLevel()).push_back(node);
  // The assignment makes out share the node's Item and Children, while Callback and ExtraData
  // become values of its own. out keeps its own identity: a child added through it lands in the
  // shared list but names out as its Parent. Copied at this point, out has no I18nConfig, so
  // SwitchLanguage() on it changes nothing.
  if (copy == OutCopy::BeforeConfig && out) {
    *out = *node;
  }
  if (config) {
    node->I18nConfig = config;
  }
  // Copied after the binding is stored, so out can switch language as the node does.
  if (copy == OutCopy::WithConfig && out) {
    *out = *node;
  }
  return node;
}

MenuItemExPtr MenuItemEx::AddMenuItemEx(const std::string& title, const std::string& tooltip, MenuCallback f) {
  return add(Where::Sibling, title, tooltip, nullptr, std::move(f), nullptr, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddMenuItemExBind(const std::string& title, const std::string& tooltip, MenuCallback f,
                                            const MenuItemExPtr& out) {
  return add(Where::Sibling, title, tooltip, nullptr, std::move(f), nullptr, OutCopy::WithConfig, out);
}
MenuItemExPtr MenuItemEx::AddMenuItemCheckboxEx(const std::string& title, const std::string& tooltip, bool checked,
                                                MenuCallback f) {
  // The address of the parameter is enough, since add() reads it before returning and does not
  // keep it.
  return add(Where::Sibling, title, tooltip, &checked, std::move(f), nullptr, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddMenuItemCheckboxExBind(const std::string& title, const std::string& tooltip, bool checked,
                                                    MenuCallback f, const MenuItemExPtr& out) {
  return add(Where::Sibling, title, tooltip, &checked, std::move(f), nullptr, OutCopy::WithConfig, out);
}
MenuItemExPtr MenuItemEx::AddMenuItemExI18n(const MenuItemI18nConfigPtr& config, MenuCallback f) {
  return add(Where::Sibling, "", "", nullptr, std::move(f), config, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddMenuItemExBindI18n(const MenuItemI18nConfigPtr& config, MenuCallback f,
                                                const MenuItemExPtr& out) {
  add(Where::Sibling, "", "", nullptr, std::move(f), config, OutCopy::WithConfig, out);
  // Returns the caller's copy, not the node in the list. With a null out the entry is still built,
  // but the result is null.
  return out;
}
MenuItemExPtr MenuItemEx::AddMenuItemCheckboxExI18n(const MenuItemI18nConfigPtr& config, bool checked, MenuCallback f) {
  return add(Where::Sibling, "", "", &checked, std::move(f), config, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddMenuItemCheckboxExBindI18n(const MenuItemI18nConfigPtr& config, bool checked,
                                                        MenuCallback f, const MenuItemExPtr& out) {
  return add(Where::Sibling, "", "", &checked, std::move(f), config, OutCopy::BeforeConfig, out);
}

MenuItemExPtr MenuItemEx::AddSubMenuItemEx(const std::string& title, const std::string& tooltip, MenuCallback f) {
  return add(Where::Sub, title, tooltip, nullptr, std::move(f), nullptr, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddSubMenuItemExBind(const std::string& title, const std::string& tooltip, MenuCallback f,
                                               const MenuItemExPtr& out) {
  return add(Where::Sub, title, tooltip, nullptr, std::move(f), nullptr, OutCopy::WithConfig, out);
}
MenuItemExPtr MenuItemEx::AddSubMenuItemCheckboxEx(const std::string& title, const std::string& tooltip, bool checked,
                                                   MenuCallback f) {
  return add(Where::Sub, title, tooltip, &checked, std::move(f), nullptr, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddSubMenuItemCheckboxExBind(const std::string& title, const std::string& tooltip,
                                                       bool checked, MenuCallback f, const MenuItemExPtr& out) {
  return add(Where::Sub, title, tooltip, &checked, std::move(f), nullptr, OutCopy::WithConfig, out);
}
MenuItemExPtr MenuItemEx::AddSubMenuItemExI18n(const MenuItemI18nConfigPtr& config, MenuCallback f) {
  return add(Where::Sub, "", "", nullptr, std::move(f), config, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddSubMenuItemExBindI18n(const MenuItemI18nConfigPtr& config, MenuCallback f,
                                                   const MenuItemExPtr& out) {
  add(Where::Sub, "", "", nullptr, std::move(f), config, OutCopy::WithConfig, out);
  // As with the sibling form, the caller gets its own copy back while the list holds the node.
  return out;
}
MenuItemExPtr MenuItemEx::AddSubMenuItemCheckboxExI18n(const MenuItemI18nConfigPtr& config, bool checked,
                                                       MenuCallback f) {
  return add(Where::Sub, "", "", &checked, std::move(f), config, OutCopy::None, nullptr);
}
MenuItemExPtr MenuItemEx::AddSubMenuItemCheckboxExBindI18n(const MenuItemI18nConfigPtr& config, bool checked,
                                                           MenuCallback f, const MenuItemExPtr& out) {
  return add(Where::Sub, "", "", &checked, std::move(f), config, OutCopy::BeforeConfig, out);
}

MenuItemExPtr AddMainMenuItemEx(const std::string& title, const std::string& tooltip, MenuCallback f) {
  // Parent is left empty, and that is how later calls recognise a top-level node.
  auto node = wrap(AddMenuItem(title, tooltip), std::move(f));
  topLevel().push_back(node);
  return node;
}

MenuItemExPtr AddMainMenuItemExI18n(const MenuItemI18nConfigPtr& config, MenuCallback f) {
  // config must not be null here, whereas add() accepts a null one.
  auto [title, tooltip] = getI18nFormatted(*config);
  auto node = AddMainMenuItemEx(title, tooltip, std::move(f));
  node->I18nConfig = config;
  return node;
}

MenuItemExPtr AddMainMenuItemExBindI18n(const MenuItemI18nConfigPtr& config, MenuCallback f, const MenuItemExPtr& out) {
  // The binding is already stored when the copy is made, so out carries it too.
  auto node = AddMainMenuItemExI18n(config, std::move(f));
  if (out) {
    *out = *node;
  }
  return node;
}

// Building a separator briefly adds a top-level entry titled "-", hidden at once: the separator
// takes that entry's id, so it stands where its id gives.
SeparatorPtr NewSeparator(const MenuItemExPtr& parent) {
  auto node = wrap<Separator>(AddMenuItem("-", "-"), NilCallback);
  node->IsSeparator = true;
  // Only the back link is set; putting the separator into a list is left to the caller.
  node->Parent = parent;
  node->Item->Hide();
  return node;
}

SeparatorPtr AddSeparator() {
  auto sep = NewSeparator(nullptr);
  topLevel().push_back(sep);
  sep->owner = 0;
  if (auto* n = native()) {
    n->AddSeparator(sep->GetId(), 0);
  }
  return sep;
}

MenuItemExPtr MenuItemEx::AddSeparator() {
  auto self = shared_from_this();
  auto parent = Parent.lock();
  // A child's separator joins its parent's list and menu; a top-level entry keeps the separator
  // in its own list, while the separator itself stands in the top-level menu.
  SeparatorPtr sep = NewSeparator(parent ? parent : self);
  // Example: for a receiver with id 7 under a parent with id 3, the separator joins the parent's
  // list with owner 3. If 7 is itself top-level, the separator goes into 7's own list with owner
  // 0.
  Entries& list = parent ? *parent->Children : *Children;
  sep->owner = parent ? parent->GetId() : 0;
  sep->Item->Hide();
  list.push_back(sep);
  if (auto* n = native()) {
    n->AddSeparator(sep->GetId(), sep->owner);
  }
  return self;
}

// The underlying entry was created at the top level, so Item->Hide() would name menu 0. owner
// names the menu the separator really stands in.
void Separator::Delete() {
  if (auto* n = CurrentNative()) {
    n->HideMenuItem(GetId(), owner);
  }
}

// Tests the dynamic type, not the flag, and gives false for a null entry. Members call it with the
// namespace prefix because the field IsSeparator hides the name.
bool IsSeparator(const Entry& entry) { return dynamic_cast<const Separator*>(entry.get()) != nullptr; }

MenuItemExPtr OfMenuItemExOrSeparator(const Entry& entry) { return entry; }

void MenuItemEx::ForChildrenLoop(bool skipSeparators, const std::function<bool(int, const MenuItemExPtr&)>& fn) {
  // Walks a copy, so fn may change the list; an entry fn asks to drop is unlinked only while it
  // still belongs to this list.
  std::vector<Entry> snapshot(Children->begin(), Children->end());
  // Counts visited entries only. For A, separator, B the indexes are 0 and 1 when separators are
  // skipped, and 0, 1, 2 otherwise.
  int index = 0;
  for (const auto& entry : snapshot) {
    if (skipSeparators && trayicon::IsSeparator(entry)) {
      continue;
    }
    // Returning true only unlinks. The callback has to call Delete() itself if the native entry
    // should go as well.
    if (fn(index++, entry)) {
      unlink(*Children, entry);
    }
  }
}

// Recurses with ClearChildren(), so a branch is released from its leaves upwards. A separator is
// hidden through its own Delete(), which knows the right menu, and forget() then drops the
// registry's reference in both cases.
void MenuItemEx::release() {
  if (auto* sep = dynamic_cast<Separator*>(this)) {
    sep->Delete();
  } else {
    ClearChildren();
    Item->Hide();
  }
  Item->forget();
}

MenuItemExPtr MenuItemEx::ClearChildren() {
  // A rebuilt submenu's entries are released for good: nothing clicks them again, and keeping
  // them would make memory grow with every rebuild.
  while (!Children->empty()) {
    Entry child = Children->front();
    // Unlinked before release, so the loop always advances; the local pointer keeps the child
    // alive until its release is done. A Bind copy shares this list and sees it emptied too.
    Children->pop_front();
    child->release();
  }
  return shared_from_this();
}

// The node stays in the list that holds it. To remove it there as well, call this from a
// ForChildrenLoop() callback that returns true.
void MenuItemEx::Delete() {
  ClearChildren();
  Item->Hide();
  Item->forget();
}

void SwitchCheckboxGroup(const MenuItemExPtr& item, bool checked, const std::vector<MenuItemExPtr>& list) {
  for (const auto& m : list) {
    // Compared by id, not by pointer, so a Bind copy matches the node it was copied from. With ids
    // 4, 5, 6, item 5 and checked true, 5 is checked while 4 and 6 are unchecked.
    bool same = m->GetId() == item->GetId();
    if (same == checked) {
      m->Item->Check();
    } else {
      m->Item->Uncheck();
    }
  }
}

// Unlike SwitchCheckboxGroup(), this skips separators and clears a deselected entry together with
// everything below it.
void SwitchCheckboxGroupByList(const MenuItemExPtr& item, bool checked, const Entries& list) {
  std::vector<Entry> snapshot(list.begin(), list.end());
  for (const auto& entry : snapshot) {
    if (trayicon::IsSeparator(entry)) {
      continue;
    }
    bool same = entry->GetId() == item->GetId();
    if (same == checked) {
      entry->Item->Check();
    } else {
      entry->UncheckFull();
    }
  }
}

MenuItemExPtr MenuItemEx::SwitchCheckboxBrother(bool checked) {
  auto parent = Parent.lock();
  // The group is the whole list the receiver stands in, which for a node without a parent is the
  // top level.
  SwitchCheckboxGroupByList(shared_from_this(), checked, parent ? *parent->Children : topLevel());
  return shared_from_this();
}

// Clears the descendants first and the receiver last, each with its own push to the native menu.
MenuItemExPtr MenuItemEx::UncheckFull() {
  std::vector<Entry> snapshot(Children->begin(), Children->end());
  for (const auto& child : snapshot) {
    if (!trayicon::IsSeparator(child)) {
      child->UncheckFull();
    }
  }
  Item->Uncheck();
  return shared_from_this();
}

MenuItemI18nConfigPtr NewI18nConfig(const std::string& titleId, const std::string& tooltipId,
                                    const std::string& titleFormat, const std::string& tooltipFormat,
                                    I18nDataPtr titleData, I18nDataPtr tooltipData, bool titleNotAsTooltip) {
  auto config = std::make_shared<MenuItemI18nConfig>();
  config->TitleConfig = std::make_shared<I18nText>(I18nText{titleId, titleFormat, std::move(titleData)});
  // Created even when tooltipId is empty; getI18nFormatted() then yields an empty tooltip, not a
  // repeat of the title.
  config->TooltipConfig = std::make_shared<I18nText>(I18nText{tooltipId, tooltipFormat, std::move(tooltipData)});
  config->TitleNotAsTooltip = titleNotAsTooltip;
  return config;
}

void MenuItemEx::SwitchLanguage() {
  // An entry without a binding keeps the texts it was given.
  if (!I18nConfig) {
    return;
  }
  auto [title, tooltip] = getI18nFormatted(*I18nConfig);
  Item->SetTitle(title);
  Item->SetTooltip(tooltip);
}

void MenuItemEx::SwitchLanguageWithChildren() {
  // An unbound node does not stop the walk, so bound entries below it are still updated.
  SwitchLanguage();
  ForChildrenLoop(true, [](int, const MenuItemExPtr& child) {
    child->SwitchLanguageWithChildren();
    // False keeps the child linked.
    return false;
  });
}

// This and the following setters forward to the native entry and return the receiver so that calls
// can be chained. Called on a Bind copy, they change the same entry as the node, because both
// share Item.
MenuItemExPtr MenuItemEx::SetIcon(const std::string& iconBytes) {
  Item->SetIcon(iconBytes);
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::SetTemplateIcon(const std::string& templateBytes, const std::string& regularBytes) {
  Item->SetTemplateIcon(templateBytes, regularBytes);
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::SetTitle(const std::string& title) {
  Item->SetTitle(title);
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::SetTooltip(const std::string& tooltip) {
  Item->SetTooltip(tooltip);
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::Enable() {
  Item->Enable();
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::Disable() {
  Item->Disable();
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::Hide() {
  Item->Hide();
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::Show() {
  Item->Show();
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::Check() {
  Item->Check();
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::Uncheck() {
  Item->Uncheck();
  return shared_from_this();
}
MenuItemExPtr MenuItemEx::SetExtraData(std::any v) {
  // Stored in this node alone; a Bind copy made earlier keeps its own value.
  ExtraData = std::move(v);
  return shared_from_this();
}

}  // namespace tray::trayicon

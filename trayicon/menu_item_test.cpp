/*
 * Drives the tray item model and checks both its own state and what it pushes through the Native
 * interface into an in-memory recorder. The fixture installs the recorder and empties the
 * top-level list before a test, then uninstalls the recorder afterwards. Changes travel from the
 * test through the model to the recorder, while clicks are injected by id the other way. Handlers
 * run on another thread, so the click test waits for their effects instead of reading them at
 * once.
 */
#include "trayicon/menu_item.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "trayicon/native.hpp"

namespace tray::trayicon {
namespace {

using namespace std::chrono_literals;

// A native menu that keeps what the desktop would show: per menu, the visible ids in order.
class Recorder : public Native {
 public:
  // Hiding leaves the entry recorded; only ForgetMenuItem drops it, so the size of the map shows
  // what the model has not released.
  struct Entry {
    std::string title;
    bool disabled = false;
    bool checked = false;
    bool separator = false;
  };
  void AddOrUpdateMenuItem(uint32_t id, uint32_t owner, const std::string& title, bool disabled,
                           bool checked) override {
    std::lock_guard lock(mu);
    entries[id] = Entry{title, disabled, checked, false};
    // Updating goes through show as well, so an update of a hidden id makes it visible again.
    show(id, owner);
  }
  void HideMenuItem(uint32_t id, uint32_t owner) override {
    std::lock_guard lock(mu);
    auto& ids = menus[owner];
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  void AddSeparator(uint32_t id, uint32_t owner) override {
    std::lock_guard lock(mu);
    // The index operator makes a blank entry when the id is new, so a separator needs no earlier
    // add.
    entries[id].separator = true;
    show(id, owner);
  }
  void ForgetMenuItem(uint32_t id) override {
    std::lock_guard lock(mu);
    // Drops the entry and the submenu it owned, but not its place in the owner's list; a hide has
    // to come first, or Titles would list the id with a blank title.
    entries.erase(id);
    menus.erase(id);
    ++forgotten;
  }
  // The titles of one menu in order ("-" for a separator).
  std::vector<std::string> Titles(uint32_t owner) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto id : menus[owner]) {
      out.push_back(entries[id].separator ? "-" : entries[id].title);
    }
    return out;
  }
  // Returns a copy, so the caller can read it without the lock; an unknown id gives a default
  // entry.
  Entry Of(uint32_t id) {
    std::lock_guard lock(mu);
    return entries[id];
  }

  // Public because the memory test reads the maps directly and must hold it meanwhile.
  std::mutex mu;
  std::map<uint32_t, Entry> entries;
  std::map<uint32_t, std::vector<uint32_t>> menus;
  size_t forgotten = 0;

 private:
  // The caller holds mu; locking again here would deadlock, as std::mutex is not recursive.
  void show(uint32_t id, uint32_t owner) {
    auto& ids = menus[owner];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      // Inserting at the lower bound keeps the list ascending: 5 shown into {3, 7} gives {3, 5,
      // 7}.
      ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
    }
  }
};

class MenuModel : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNative(&rec);
    // The top-level list outlives a single test, so items of an earlier one are dropped here.
    TopLevel().clear();
  }
  // The recorder dies with the fixture, so the global pointer to it is cleared first.
  void TearDown() override { SetNative(nullptr); }
  Recorder rec;
};

TEST_F(MenuModel, EntriesStandInIdOrderWhateverOrderTheyAreShownIn) {
  auto root = AddMainMenuItemEx("Root", "", NilCallback);
  auto a = root->AddSubMenuItemEx("a", "", NilCallback);
  auto b = root->AddSubMenuItemEx("b", "", NilCallback);
  auto c = root->AddSubMenuItemEx("c", "", NilCallback);
  EXPECT_EQ(rec.Titles(root->GetId()), (std::vector<std::string>{"a", "b", "c"}));
  b->Hide();
  a->Hide();
  EXPECT_EQ(rec.Titles(root->GetId()), (std::vector<std::string>{"c"}));
  // Shown in the order b, a after c stayed visible: appending would give c, b, a, so only placing
  // by id passes.
  b->Show();
  a->Show();
  EXPECT_EQ(rec.Titles(root->GetId()), (std::vector<std::string>{"a", "b", "c"}));
  // A sibling is appended to the parent's list, not after the receiver.
  auto d = a->AddMenuItemEx("d", "", NilCallback);
  EXPECT_EQ(d->Parent.lock(), root);
  EXPECT_EQ(root->Children->back(), d);
  EXPECT_EQ(a->Item->String(),
            "MenuItem[" + std::to_string(a->GetId()) + ", parent " + std::to_string(root->GetId()) + ", \"a\"]");
  EXPECT_EQ(root->Item->String(), "MenuItem[" + std::to_string(root->GetId()) + ", \"Root\"]");
}

TEST_F(MenuModel, SeparatorsAndCheckGroups) {
  auto mode = AddMainMenuItemEx("Mode", "", NilCallback);
  auto rule = mode->AddSubMenuItemCheckboxEx("Rule", "", true, NilCallback);
  // Called on the child x, the separator lands in x's own menu, right after it.
  mode->AddSubMenuItemEx("x", "", NilCallback)->AddSeparator();
  auto global = mode->AddSubMenuItemCheckboxEx("Global", "", false, NilCallback);
  auto direct = mode->AddSubMenuItemCheckboxEx("Direct", "", false, NilCallback);
  EXPECT_EQ(rec.Titles(mode->GetId()), (std::vector<std::string>{"Rule", "x", "-", "Global", "Direct"}));
  // The separator's brief top-level entry is gone again.
  EXPECT_TRUE(rec.Titles(0) == std::vector<std::string>{"Mode"});

  // Rule starts checked and Global unchecked, so both have to flip for the checks below to hold.
  global->SwitchCheckboxBrother(true);
  EXPECT_FALSE(rule->Checked());
  EXPECT_TRUE(global->Checked());
  EXPECT_FALSE(direct->Checked());
  EXPECT_TRUE(rec.Of(global->GetId()).checked);

  // false unchecks the item and checks all the others (separators passed over).
  global->SwitchCheckboxBrother(false);
  EXPECT_TRUE(rule->Checked());
  EXPECT_FALSE(global->Checked());
  EXPECT_TRUE(direct->Checked());

  mode->UncheckFull();
  for (const auto& e : *mode->Children) {
    // Separators sit in Children beside the real items, so a walk over the list has to pass over
    // them.
    if (!IsSeparator(e)) {
      EXPECT_FALSE(e->Checked());
    }
  }
  SwitchCheckboxGroupByList(rule, true, Entries{});  // an empty list does nothing
  SwitchCheckboxGroup(direct, true, {rule, global, direct});
  EXPECT_TRUE(direct->Checked());
  EXPECT_FALSE(rule->Checked());
}

TEST_F(MenuModel, ForChildrenLoopRemovesWhileWalkingAndCountsWithoutSeparators) {
  auto root = AddMainMenuItemEx("Root", "", NilCallback);
  root->AddSubMenuItemEx("0", "", NilCallback);
  root->AddSubMenuItemEx("1", "", NilCallback)->AddSeparator();
  root->AddSubMenuItemEx("2", "", NilCallback);
  std::vector<std::pair<int, std::string>> seen;
  // Returning true removes the item. Children starts as 0, 1, separator, 2; the item "2" gets
  // index 2 although it stands at position 3, and removing "1" during the walk neither skips it
  // nor shifts its number.
  root->ForChildrenLoop(true, [&](int i, const MenuItemExPtr& m) {
    seen.emplace_back(i, m->GetTitle());
    return m->GetTitle() == "1";
  });
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "0"}, {1, "1"}, {2, "2"}}));
  EXPECT_EQ(root->Children->size(), 3u);  // 0, the separator, 2
}

TEST_F(MenuModel, AClickRunsTheHandlerInATaskAndSignalsOnlyAWaiter) {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> got{0};
  // The handler holds references to locals of this test, hence the wait for both calls before the
  // end.
  auto item = AddMainMenuItemEx("Click", "", [&](const MenuItemExPtr& m) {
    got = m->GetId();
    ++calls;
  });
  systrayMenuItemSelected(item->GetId());  // nobody waits: the signal is dropped
  std::thread clicker([&] {
    // Gives the main thread time to enter WaitClicked; a click before that would be dropped like
    // the first one.
    std::this_thread::sleep_for(50ms);
    systrayMenuItemSelected(item->GetId());
  });
  EXPECT_TRUE(item->Item->WaitClicked(5s));
  clicker.join();
  // Waits up to two seconds (200 times 10 ms), since a handler may still be running after its
  // click was signalled. The dropped signal still ran its handler, so two calls are due.
  for (int i = 0; i < 200 && calls < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got, item->GetId());
  // The earlier wait used up the signal, so this one has to time out.
  EXPECT_FALSE(item->Item->WaitClicked(20ms));
  systrayMenuItemSelected(0xFFFFFF00u);  // unknown: only logged
}

TEST_F(MenuModel, LocalisedEntriesFollowTheLanguageAndBindCopiesAsTold) {
  std::string lang = "en";
  // The lookup reads lang by reference, so assigning lang later changes what it returns.
  SetI18nLookup([&](const I18nText& t) { return lang + ":" + t.Id; });
  auto cfg = NewI18nConfig("TITLE", "", "", "", nullptr, nullptr, false);
  auto root = AddMainMenuItemExI18n(cfg, NilCallback);
  EXPECT_EQ(root->GetTitle(), "en:TITLE");
  EXPECT_EQ(root->GetTooltip(), "");  // an empty tooltip id gives an empty text
  auto child = root->AddSubMenuItemExI18n(NewI18nConfig("CHILD", "TIP", "", "", nullptr, nullptr, false), NilCallback);
  EXPECT_EQ(child->GetTooltip(), "en:TIP");

  auto withCfg = std::make_shared<MenuItemEx>();
  // This form fills the object passed in and returns that same object, configuration included.
  auto back =
      root->AddSubMenuItemExBindI18n(NewI18nConfig("B", "", "", "", nullptr, nullptr, false), NilCallback, withCfg);
  EXPECT_EQ(back, withCfg);
  EXPECT_TRUE(withCfg->I18nConfig);
  auto beforeCfg = std::make_shared<MenuItemEx>();
  auto fresh = root->AddSubMenuItemCheckboxExBindI18n(NewI18nConfig("C", "", "", "", nullptr, nullptr, false), true,
                                                      NilCallback, beforeCfg);
  // The checkbox form returns a different object: the one passed in shares its Item and Children
  // but gets no I18nConfig.
  EXPECT_NE(fresh, beforeCfg);
  EXPECT_FALSE(beforeCfg->I18nConfig);
  EXPECT_TRUE(fresh->I18nConfig);
  EXPECT_EQ(beforeCfg->Item, fresh->Item);
  EXPECT_EQ(beforeCfg->Children, fresh->Children);

  lang = "fr";
  // One call on the root has to retitle the root and its child, and the new text has to reach the
  // native side too.
  root->SwitchLanguageWithChildren();
  EXPECT_EQ(root->GetTitle(), "fr:TITLE");
  EXPECT_EQ(child->GetTitle(), "fr:CHILD");
  EXPECT_EQ(rec.Of(child->GetId()).title, "fr:CHILD");
  // The lookup refers to the local lang and must not outlive it.
  SetI18nLookup(nullptr);
}

// A submenu rebuilt over and over (the proxy lists are, on every configuration change) keeps
// the registry and the native menu at the size of what is shown.
TEST_F(MenuModel, RebuildingASubmenuKeepsMemoryFlat) {
  auto group = AddMainMenuItemEx("Group", "", NilCallback);
  // Taken after Group is made, so only the one surviving child may add to it.
  size_t before = RegisteredItems();
  for (int round = 0; round < 100000; ++round) {
    group->ClearChildren();
    group->AddSubMenuItemCheckboxEx("p" + std::to_string(round), "", true, NilCallback);
  }
  EXPECT_EQ(RegisteredItems(), before + 1);
  EXPECT_EQ(rec.Titles(group->GetId()), (std::vector<std::string>{"p99999"}));
  // Taken after the Titles call above, which locks the same mutex. Group and p99999 need two
  // entries; the limit of 4 leaves a little slack while still catching growth per round.
  std::lock_guard lock(rec.mu);
  EXPECT_LE(rec.entries.size(), 4u);
}

}  // namespace
}  // namespace tray::trayicon

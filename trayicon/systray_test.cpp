#include "trayicon/systray.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <atomic>
#include <thread>

#include "testing/desktop_session.hpp"
#include "trayicon/menu_item.hpp"

namespace tray::trayicon {
namespace {

using namespace std::chrono_literals;
using testing_support::DesktopSession;
using testing_support::FindEntry;

std::string pngBytes() {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

std::vector<std::string> labels(const boost::json::value& node) {
  std::vector<std::string> out;
  for (const auto& c : node.at("children").as_array()) {
    const auto& o = c.as_object();
    if (!o.at("visible").as_bool()) {
      continue;
    }
    out.push_back(o.at("separator").as_bool() ? "-" : std::string(o.at("label").as_string()));
  }
  return out;
}

// Polls until pred holds for the exported menu, as a panel would see it.
template <typename Pred>
boost::json::value waitLayout(DesktopSession& desk, Pred pred) {
  boost::json::value layout;
  for (int i = 0; i < 100; ++i) {
    layout = desk.Layout();
    if (!layout.is_null() && pred(layout)) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return layout;
}

// The icon and its menu as a desktop panel meets them: registered with the watcher, the menu
// read over D-Bus in id order, a click on an entry running its handler, a hidden entry gone and
// back at its place, and a clean Quit ending the tray with exit code 0.
TEST(Systray, ThePanelSeesTheMenuInOrderAndClicksReachTheirHandlers) {
  auto started = DesktopSession::Start();
  ASSERT_TRUE(started) << started.error();
  auto& desk = *started;
  std::atomic<int> clicked{0};
  std::atomic<bool> exited{false};
  int argc = 1;
  char arg0[] = "tray-test";
  char* argv[] = {arg0, nullptr};
  auto onReady = [&] {
    // Whatever fails below, the tray ends, so the test does too.
    std::shared_ptr<void> quitAtEnd(nullptr, [](void*) { Quit(); });
    SetIcon(pngBytes());
    SetTooltip(std::string(200, 'x'));
    auto rule = AddMainMenuItemEx("Rule Mode\tAlt+R", "", [&](const MenuItemExPtr&) { ++clicked; });
    auto global = AddMainMenuItemEx("Global Mode", "", NilCallback);
    AddSeparator();
    auto group = AddMainMenuItemEx("Proxies", "", NilCallback);
    group->AddSubMenuItemCheckboxEx("first", "", true, NilCallback);
    group->AddSubMenuItemCheckboxEx("second", "", false, NilCallback);
    AddMainMenuItemEx("Quit", "", [](const MenuItemExPtr&) { Quit(); });

    auto layout = waitLayout(*desk, [](const boost::json::value& l) { return labels(l).size() == 5; });
    ASSERT_FALSE(layout.is_null()) << "no menu was exported";
    EXPECT_EQ(labels(layout), (std::vector<std::string>{"Rule Mode\tAlt+R", "Global Mode", "-", "Proxies", "Quit"}));
    auto* proxies = FindEntry(layout, "Proxies");
    ASSERT_NE(proxies, nullptr);
    EXPECT_EQ(labels(*proxies), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(FindEntry(layout, "first")->at("checked").as_bool());
    EXPECT_EQ(desk->Tooltip().size(), 127u);

    auto* ruleEntry = FindEntry(layout, "Rule Mode\tAlt+R");
    ASSERT_NE(ruleEntry, nullptr);
    desk->Click(ruleEntry->at("id").as_int64());
    for (int i = 0; i < 200 && clicked == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(clicked, 1);

    rule->Hide();
    layout = waitLayout(*desk, [](const boost::json::value& l) { return labels(l).size() == 4; });
    EXPECT_EQ(labels(layout), (std::vector<std::string>{"Global Mode", "-", "Proxies", "Quit"}));
    rule->Show();
    global->SetTitle("Global");
    layout = waitLayout(*desk, [](const boost::json::value& l) { return labels(l).size() == 5; });
    EXPECT_EQ(labels(layout), (std::vector<std::string>{"Rule Mode\tAlt+R", "Global", "-", "Proxies", "Quit"}));

    auto* quit = FindEntry(layout, "Quit");
    ASSERT_NE(quit, nullptr);
    desk->Click(quit->at("id").as_int64());
  };
  int code = trayicon::Run(argc, argv, onReady, [&] { exited = true; });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exited);
}

}  // namespace
}  // namespace tray::trayicon

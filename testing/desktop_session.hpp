// A desktop session of its own for one test: an X server (Xvfb), a private D-Bus session bus,
// and stand-ins for the panel's StatusNotifierWatcher and the notification service. Starting it
// points this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS at it, so a tray made afterwards
// shows its icon there; the test then reads and clicks the exported menu as a panel would.
//
//   auto desk = testing_support::DesktopSession::Start();
//   ASSERT_TRUE(desk) << desk.error();
//   auto layout = desk->Layout();          // the menu tree as JSON, once an item registered
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/testing.hpp"

namespace testing_support {

class DesktopSession {
 public:
  static std::expected<std::unique_ptr<DesktopSession>, std::string> Start();
  ~DesktopSession();

  // The "SERVICE PATH" of the first StatusNotifierItem registered, waiting up to limit.
  std::string WaitForItem(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The exported menu of that item ({"id","label","enabled","checked","separator","children"}).
  boost::json::value Layout();
  // Sends "clicked" to the menu entry with this D-Bus id.
  bool Click(int64_t id);
  // The item's tooltip title.
  std::string Tooltip();
  // Every notification shown so far: {"app","summary","body","icon"}.
  std::vector<boost::json::object> Notifications();
  // Ends the X server now (without waiting for it), as when the desktop session goes away.
  void EndDisplay();
  const std::string& Display() const { return display_; }
  const std::string& BusAddress() const { return bus_; }

 private:
  DesktopSession() = default;
  std::string run(const std::string& args);
  TempDir dir_;
  std::unique_ptr<Peer> x_;
  std::unique_ptr<Peer> dbus_;
  std::unique_ptr<Peer> standins_;
  std::string display_;
  std::string bus_;
  std::string item_;
};

// The entry with this label among node's children (depth first), or null.
const boost::json::object* FindEntry(const boost::json::value& node, const std::string& label);

}  // namespace testing_support

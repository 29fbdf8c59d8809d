// The dashboard window: the built-in dashboard (served on 127.0.0.1:8070) in a web view of its
// own, told the REST controller's address and secret through its page address. The web engine
// is loaded only when the window first opens; when it cannot start, the desktop's browser opens
// the page without the secret, and the page asks for it. One window at a time.
//
//   Dashboard();        // from any thread; returns at once
//   CloseDashboard();   // the tray's quit
#pragma once

#include <QWidget>
#include <functional>
#include <string>

namespace tray::controller::window {

struct DashboardAddress {
  std::string dashboardHost = "127.0.0.1";
  std::string dashboardPort = "8070";
  std::string hostname, port, secret;  // the REST controller's
};

// "http://127.0.0.1:8070/?hostname=H&port=P&secret=S", each value percent-encoded; without the
// secret key when withSecret is false.
std::string DashboardURL(const DashboardAddress& a, bool withSecret);

struct DashboardOptions {
  // Opens an address in the desktop's browser (the fallback).
  std::function<void(const std::string& url)> openBrowser;
  // The web-view module; empty for the one beside the program.
  std::string module;
};

// Opens the window for the tray's controller, unless the dashboard is disabled or a window is
// open already (then nothing happens and false comes back).
bool Dashboard();
bool OpenDashboard(const DashboardAddress& address, DashboardOptions options);
// Destroys the window when one is open.
void CloseDashboard();
// The open window (on the user-interface thread), or nullptr.
QWidget* DashboardView();
bool DashboardIsOpen();

}  // namespace tray::controller::window

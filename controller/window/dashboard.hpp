// The dashboard window: the built-in dashboard (served on 127.0.0.1:8070) in a web view, told
// the REST controller's address and secret through its page address. The window is the program
// vorla-dashboard beside the tray (the web engine never loads into the tray), handed the address
// on its standard input, never on a command line. When it cannot start, the desktop's browser
// opens the page without the secret, and the page asks for it. One window at a time.
//
//   Dashboard();        // from any thread; returns at once
//   CloseDashboard();   // the tray's quit
#pragma once

#include <functional>
#include <string>

namespace tray::controller::window {

struct DashboardAddress {
  std::string dashboardHost = "127.0.0.1";
  std::string dashboardPort = "8070";
  std::string hostname, port, secret;  // the REST controller's
  std::string view;                    // the page's view to open ("proxies"); empty for its first
};

// "http://127.0.0.1:8070/?hostname=H&port=P&secret=S", each value percent-encoded; without the
// secret key when withSecret is false; "#/VIEW" after it for a view.
std::string DashboardURL(const DashboardAddress& a, bool withSecret);

struct DashboardOptions {
  // Opens an address in the desktop's browser (the fallback).
  std::function<void(const std::string& url)> openBrowser;
  // The window's program; empty for vorla-dashboard beside the tray.
  std::string program;
};

// Opens the window for the tray's controller, unless the dashboard is disabled or a window is
// open already (then nothing happens and false comes back).
bool Dashboard();
bool OpenDashboard(const DashboardAddress& address, DashboardOptions options);
// Closes the window when one is open.
void CloseDashboard();
bool DashboardIsOpen();
// The window program's exit code when it ran and ended, for tests (-1 before that).
int LastDashboardExit();

// The window program's exit code when the web engine cannot start.
inline constexpr int kDashboardCannotStart = 3;

}  // namespace tray::controller::window

// The one entry of the dashboard's web-view module (webview_plugin.cpp, built as a loadable
// module of its own so that the program loads the web engine only when the dashboard window
// first opens).
#pragma once

class QWidget;

// A top-level window with the web view that shows url, or nullptr when the web engine cannot
// start. Called on the user-interface thread.
extern "C" QWidget* vorla_dashboard_view(const char* url, const char* title, int width, int height);
using DashboardViewFunc = QWidget* (*)(const char* url, const char* title, int width, int height);
inline constexpr const char* kDashboardViewSymbol = "vorla_dashboard_view";
// The module's file name, beside the program.
inline constexpr const char* kWebViewModule = "libvorla_webview.so";

// The dashboard's web view on Qt WebEngine, loaded on demand by dashboard.cpp.
#include <unistd.h>

#include <QFileInfo>
#include <QLibraryInfo>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cstdlib>

#include "controller/window/webview.hpp"

extern "C" __attribute__((visibility("default"))) QWidget* vorla_dashboard_view(const char* url, const char* title,
                                                                                int width, int height) {
  // Without its helper program the engine shows nothing: the caller opens the browser instead.
  const char* helper = std::getenv("QTWEBENGINE_PROCESS_PATH");
  const QString process = helper && *helper
                              ? QString::fromUtf8(helper)
                              : QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
  if (!QFileInfo(process).isExecutable()) {
    return nullptr;
  }
  // The engine's own sandbox refuses to start for root; a user keeps it.
  if (::geteuid() == 0) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  }
  auto* view = new QWebEngineView();
  view->setWindowTitle(QString::fromUtf8(title));
  view->resize(width, height);
  view->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  view->setUrl(QUrl(QString::fromUtf8(url), QUrl::StrictMode));
  return view;
}

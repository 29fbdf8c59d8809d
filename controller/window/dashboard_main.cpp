// vorla-dashboard: the dashboard window, a program of its own beside the tray so that the web
// engine is loaded only while the window is open and never in the tray itself. It reads the
// page's address as one line on its standard input (the address holds the controller's secret,
// which must not appear on a command line), shows the page in a window titled "Dashboard" and
// ends when the window is closed.
//
// Exit codes: 0 the window was closed; 3 the web engine cannot start (the tray then opens the
// page in the desktop's browser); 2 no address was given.
//
// With VORLA_DASHBOARD_TEXT_FILE set, the page's text is written to that file once a second
// (the tests read the page through it).
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr int kCannotStart = 3;

bool engineHelperPresent() {
  const char* helper = std::getenv("QTWEBENGINE_PROCESS_PATH");
  const QString process = helper && *helper
                              ? QString::fromUtf8(helper)
                              : QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
  return QFileInfo(process).isExecutable();
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  if (!std::getline(std::cin, url) || url.empty()) {
    std::fputs("vorla-dashboard: the page's address is read from standard input\n", stderr);
    return 2;
  }
  // The engine's own sandbox refuses to start for root; a user keeps it.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (!engineHelperPresent()) {
    std::fputs("vorla-dashboard: the web engine's helper program is missing\n", stderr);
    return kCannotStart;
  }
  QWebEngineView view;
  view.setWindowTitle("Dashboard");
  view.resize(850, 580);
  if (auto* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    view.move(area.x() + (area.width() - view.width()) / 2, area.y() + (area.height() - view.height()) / 2);
  }
  view.settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  view.setUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  url.assign(url.size(), '\0');

  QTimer dump;
  if (const char* file = std::getenv("VORLA_DASHBOARD_TEXT_FILE"); file && *file) {
    const QString path = QString::fromUtf8(file);
    QObject::connect(&dump, &QTimer::timeout, &view, [&view, path] {
      view.page()->toPlainText([path](const QString& text) {
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly)) {
          out.write(text.toUtf8());
          out.commit();
        }
      });
    });
    dump.start(1000);
  }
  view.show();
  view.setFocus();
  return app.exec();
}

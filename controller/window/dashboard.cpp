#include "controller/window/dashboard.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QLibrary>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <map>

#include "common/state.hpp"
#include "constant/controller.hpp"
#include "controller/window/webview.hpp"
#include "log/log.hpp"
#include "util/xdg/open.hpp"

namespace tray::controller::window {

namespace {

std::atomic<bool> open_{false};
// Touched on the user-interface thread only.
QPointer<QWidget> view_;

constexpr const char* kTag = "controller.dashboard";

std::string encode(const std::string& s) { return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString(); }

DashboardViewFunc loadModule(const std::string& module) {
  const QString path =
      module.empty() ? QCoreApplication::applicationDirPath() + "/" + kWebViewModule : QString::fromStdString(module);
  QLibrary lib(path);
  auto f = reinterpret_cast<DashboardViewFunc>(lib.resolve(kDashboardViewSymbol));
  if (!f) {
    log::Warnln("[%s] web view unavailable: %s", kTag, lib.errorString().toStdString());
  }
  return f;
}

void fallback(const DashboardAddress& address, const DashboardOptions& options) {
  log::Warnln("[%s] create dashboard failed, it will call system browser", kTag);
  options.openBrowser(DashboardURL(address, false));
}

}  // namespace

std::string DashboardURL(const DashboardAddress& a, bool withSecret) {
  std::string url = "http://" + a.dashboardHost + ":" + a.dashboardPort + "/?hostname=" + encode(a.hostname) +
                    "&port=" + encode(a.port);
  if (withSecret) url += "&secret=" + encode(a.secret);
  return url;
}

bool Dashboard() {
  if (common::DisabledDashboard) return false;
  auto c = constant::Controller();
  DashboardOptions options;
  options.openBrowser = [](const std::string& url) {
    if (auto st = util::xdg::Open(url); !st) {
      log::Warnln("[%s] call dashboard on system browser failed %s", kTag, st.error());
    }
  };
  return OpenDashboard({.hostname = c.Host, .port = c.Port, .secret = c.Secret}, std::move(options));
}

bool OpenDashboard(const DashboardAddress& address, DashboardOptions options) {
  if (!QCoreApplication::instance()) return false;
  bool expected = false;
  if (!open_.compare_exchange_strong(expected, true)) return false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [address, options = std::move(options)] {
        // Loaded once per module (on the user-interface thread only), and never unloaded.
        static std::map<std::string, DashboardViewFunc> modules;
        auto found = modules.find(options.module);
        if (found == modules.end()) found = modules.emplace(options.module, loadModule(options.module)).first;
        DashboardViewFunc make = found->second;
        QWidget* w = make ? make(DashboardURL(address, true).c_str(), "Dashboard", 850, 580) : nullptr;
        if (!w) {
          fallback(address, options);
          open_ = false;
          return;
        }
        w->setAttribute(Qt::WA_DeleteOnClose);
        if (auto* screen = QGuiApplication::primaryScreen()) {
          const QRect area = screen->availableGeometry();
          w->move(area.x() + (area.width() - w->width()) / 2, area.y() + (area.height() - w->height()) / 2);
        }
        QObject::connect(w, &QObject::destroyed, [] { open_ = false; });
        view_ = w;
        w->show();
        w->raise();
        w->activateWindow();
      },
      Qt::QueuedConnection);
  return true;
}

void CloseDashboard() {
  if (!QCoreApplication::instance()) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        if (view_) view_->close();
      },
      Qt::QueuedConnection);
}

QWidget* DashboardView() { return view_.data(); }

bool DashboardIsOpen() { return open_; }

}  // namespace tray::controller::window

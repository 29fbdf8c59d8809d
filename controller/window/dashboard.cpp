/*
 * Runs the dashboard as a child process and keeps it to one at a time through a single atomic
 * flag. OpenDashboard claims the flag on the caller's thread and queues start onto the
 * application's thread, where the process is created and fed its address. The process's own
 * signals end the cycle: they record the exit, turn to the browser if the window could not come
 * up, and release the flag. CloseDashboard only asks the process to end, so the flag stays set
 * until that signal arrives.
 */
#include "controller/window/dashboard.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QUrl>
#include <atomic>

#include "common/state.hpp"
#include "constant/controller.hpp"
#include "log/log.hpp"
#include "util/xdg/open.hpp"

namespace tray::controller::window {

namespace {

std::atomic<bool> open_{false};
std::atomic<int> lastExit_{-1};
// Touched on the user-interface thread only.
QPointer<QProcess> window_;

constexpr const char* kTag = "controller.dashboard";

std::string encode(const std::string& s) { return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString(); }

void fallback(const DashboardAddress& address, const DashboardOptions& options) {
  log::Warnln("[%s] create dashboard failed, it will call system browser", kTag);
  options.openBrowser(DashboardURL(address, false));
}

// Runs on the user-interface thread.
void start(const DashboardAddress& address, const DashboardOptions& options) {
  const QString program = options.program.empty() ? QCoreApplication::applicationDirPath() + "/vorla-dashboard"
                                                  : QString::fromStdString(options.program);
  auto* p = new QProcess(QCoreApplication::instance());
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->setStandardOutputFile(QProcess::nullDevice());
  // Qt emits finished after a crash but not after a failed start, so only FailedToStart is handled
  // here; handling more would run the cleanup twice.
  QObject::connect(p, &QProcess::errorOccurred, p, [p, address, options](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    log::Warnln("[%s] %s", kTag, p->errorString().toStdString());
    // The fallback runs before the flag is cleared, so whoever sees DashboardIsOpen() turn false
    // knows the browser callback has already returned.
    fallback(address, options);
    open_ = false;
    p->deleteLater();
  });
  QObject::connect(p, &QProcess::finished, p, [p, address, options](int code, QProcess::ExitStatus status) {
    // A crashed process has no exit code of its own and is recorded as 128, without a fallback; a
    // normal exit with 3 records 3 and opens the browser.
    lastExit_ = status == QProcess::NormalExit ? code : 128;
    if (status == QProcess::NormalExit && code == kDashboardCannotStart) fallback(address, options);
    open_ = false;
    p->deleteLater();
  });
  window_ = p;
  p->start(program, {});
  // The address, secret included, goes through the pipe only.
  p->write(QByteArray::fromStdString(DashboardURL(address, true) + "\n"));
  p->closeWriteChannel();
}

}  // namespace

std::string DashboardURL(const DashboardAddress& a, bool withSecret) {
  std::string url = "http://" + a.dashboardHost + ":" + a.dashboardPort + "/?hostname=" + encode(a.hostname) +
                    "&port=" + encode(a.port);
  if (withSecret) url += "&secret=" + encode(a.secret);
  // The fragment has to come last, since a query key placed after "#" would become part of it.
  if (!a.view.empty()) url += "#/" + encode(a.view);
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
  // Checked before the flag is claimed: without an application nothing would run start, and the
  // flag would never be released.
  if (!QCoreApplication::instance()) return false;
  bool expected = false;
  if (!open_.compare_exchange_strong(expected, true)) return false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [address, options = std::move(options)] { start(address, options); },
      Qt::QueuedConnection);
  return true;
}

void CloseDashboard() {
  if (!QCoreApplication::instance()) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        if (window_ && window_->state() != QProcess::NotRunning) window_->terminate();
      },
      Qt::QueuedConnection);
}

bool DashboardIsOpen() { return open_; }

int LastDashboardExit() { return lastExit_; }

}  // namespace tray::controller::window

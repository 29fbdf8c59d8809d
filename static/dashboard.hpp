// The built-in web dashboard, served over plain HTTP for the dashboard window: files by path,
// directory listings, content types by extension.
//
//   static_::StartDashboard(controllerHost, [] { DisabledDashboard = true; });
//
// or, for a test, a server of its own on any port:
//
//   auto s = std::make_shared<AssetServer>(embedded::dashboard());
//   if (auto st = s->Listen("127.0.0.1:0"); st) task::Spawn(s->Serve());
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/net/addr.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "static/assets.hpp"

namespace tray::static_ {

using core::Status;
using core::common::task::Task;

// The dashboard's port on the controller host.
inline constexpr std::string_view kDashboardPort = "8070";
// How many requests are served at once; a connection beyond that is answered 503 and closed.
inline constexpr int kMaxConcurrentRequests = 64;

class AssetServer : public std::enable_shared_from_this<AssetServer> {
 public:
  // files must stay valid while the server runs (an embedded tree always does).
  explicit AssetServer(FileTree files, int maxConcurrent = kMaxConcurrentRequests);
  ~AssetServer();

  // Listens at "host:port".
  Status Listen(std::string_view address);
  std::optional<core::common::net::AddrPort> Addr() const;
  // Accepts until the listener fails or is closed; returns that error.
  Task<Status> Serve();
  // Closes the listener (requests being served run on).
  void Close();
  // How many connections are being served now.
  int Active() const { return active_.load(); }

 private:
  Task<void> session(core::common::net::ConnPtr conn);

  FileTree files_;
  int maxConcurrent_;
  std::atomic<int> active_{0};
  std::unique_ptr<core::common::net::TcpListener> listener_;
};

// Starts the dashboard server on host:8070 in a task of its own, serving the embedded dashboard.
// When the embedded files are missing, or listening or serving fails (the port is taken), the
// failure is logged naming "static" and disable is called, at once for a failed listen.
// Call once, at start-up, unless the dashboard is disabled.
void StartDashboard(std::string host, std::function<void()> disable);
// The same with another tree and port, for tests; returns the server once it listens (none
// after a failure, which was logged and reported to disable).
std::shared_ptr<AssetServer> StartDashboardAt(FileTree files, std::string address, std::function<void()> disable);

}  // namespace tray::static_

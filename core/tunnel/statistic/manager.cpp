#include "core/tunnel/statistic/manager.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/common/task/runtime.hpp"

namespace core::tunnel::statistic {

boost::json::object Snapshot::MarshalJSON() const {
  boost::json::array list;
  for (const auto& t : Connections) list.push_back(t->MarshalJSON());
  boost::json::object o;
  o["downloadTotal"] = DownloadTotal;
  o["uploadTotal"] = UploadTotal;
  o["connections"] = std::move(list);
  return o;
}

void Manager::Join(trackerPtr t) {
  std::string id = t->ID();
  // What it replaces is released outside the shard's lock.
  auto old = connections_.Put(std::move(id), std::move(t));
}

void Manager::Leave(const tracker& t) { auto old = connections_.Take(t.ID()); }

trackerPtr Manager::Get(const std::string& id) const { return connections_.Get(id).value_or(nullptr); }

Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  s.Connections.reserve(connections_.Size());
  connections_.ForEach([&s](const std::string&, const trackerPtr& t) { s.Connections.push_back(t); });
  s.UploadTotal = uploadTotal_.load();
  s.DownloadTotal = downloadTotal_.load();
  return s;
}

void Manager::Tick() {
  uploadBlip_.store(uploadTemp_.exchange(0));
  downloadBlip_.store(downloadTemp_.exchange(0));
}

void Manager::StartTicker() {
  if (ticking_.exchange(true)) return;
  common::task::Spawn(
      [](Manager* m) -> common::task::Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
          next += std::chrono::seconds(1);
          timer.expires_at(next);
          co_await timer.async_wait(boost::asio::use_awaitable);
          m->Tick();
        }
      }(this),
      "statistic ticker");
}

Manager& DefaultManager() {
  static Manager m;
  return m;
}

}  // namespace core::tunnel::statistic

#include "core/tunnel/statistic/manager.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/common/pool/pool.hpp"
#include "core/common/task/descriptor_reserve.hpp"
#include "core/component/process/process.hpp"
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

namespace {

// A burst whose end gives memory back: at least this many connections more than are left, and
// at most half the most there were left.
constexpr int64_t kGiveBackBurst = 256;
// Each time the live connections pass a new step of this many, the io threads make the
// descriptor states for the next two steps ahead, side by side.
constexpr int64_t kReserveStep = 256;

}  // namespace

void Manager::Join(trackerPtr t) {
  std::string id = t->ID();
  // What it replaces is released outside the shard's lock.
  auto old = connections_.Put(std::move(id), std::move(t));
  if (old) return;
  const int64_t n = live_.fetch_add(1, std::memory_order_relaxed) + 1;
  for (int64_t peak = peak_.load(std::memory_order_relaxed);
       n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed);) {
  }
  if (n >= reserveAt_.load(std::memory_order_relaxed)) reserveAhead(n);
}

void Manager::reserveAhead(int64_t n) {
  int64_t at = reserveAt_.load(std::memory_order_relaxed);
  if (n < at || !reserveAt_.compare_exchange_strong(at, n + kReserveStep, std::memory_order_relaxed)) return;
  // Made one by one during a burst, the reactors' states for its sockets would sit between its
  // frames and buffers for the life of the process and keep that memory from going back. Two
  // descriptors a connection (the client's and the dialed one), dealt out over the threads.
  const auto threads = static_cast<int64_t>(common::task::Runtime::Get().Threads());
  common::task::ReserveDescriptorsOnEveryThread(static_cast<size_t>(2 * 2 * kReserveStep / threads + 8));
}

void Manager::Leave(const tracker& t) {
  if (auto old = connections_.Take(t.ID())) live_.fetch_sub(1, std::memory_order_relaxed);
}

trackerPtr Manager::Get(const std::string& id) const { return connections_.Get(id).value_or(nullptr); }

Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  s.Connections.reserve(connections_.Size());
  connections_.ForEach([&s](const std::string&, const trackerPtr& t) { s.Connections.push_back(t); });
  s.UploadTotal = uploadTotal_.Load();
  s.DownloadTotal = downloadTotal_.Load();
  return s;
}

void Manager::Tick() {
  const int64_t up = uploadTotal_.Load(), down = downloadTotal_.Load();
  uploadBlip_.store(up - uploadAtTick_.exchange(up));
  downloadBlip_.store(down - downloadAtTick_.exchange(down));
  // The buffers and heap a burst of connections filled stay with the process unless given back.
  // The process lookups kept for its connections go first: they are spread all over the heap
  // and would keep its pages from being given back.
  const int64_t n = live_.load(std::memory_order_relaxed), peak = peak_.load(std::memory_order_relaxed);
  if (peak >= n + kGiveBackBurst && n <= peak / 2) {
    peak_.store(n, std::memory_order_relaxed);
    component::process::ClearLookupCache();
    common::pool::GiveBack();
  }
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

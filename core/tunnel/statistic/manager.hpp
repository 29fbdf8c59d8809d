// The traffic statistics: the process-wide manager with its per-second rates and totals, and
// the registry of open tracked connections that the REST controller lists and closes.
//
//   auto& m = DefaultManager();
//   auto [up, down] = m.Now();           // bytes per second over the last whole tick
//   boost::json::value v = m.Snapshot().MarshalJSON();
//
// Upload is what goes towards the destination (written to the outbound connection),
// download what comes back (read from it). Every counter is an atomic 64-bit integer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "core/common/collections/sharded_map.hpp"
#include "core/common/collections/striped_counter.hpp"
#include "core/common/errors/errors.hpp"

namespace core::tunnel::statistic {

// A registered connection.
class tracker {
 public:
  virtual ~tracker() = default;
  // Leaves the manager and closes the wrapped connection.
  virtual Status Close() = 0;
  // Ends the connection from outside (the controller, shutdown): leaves the manager and ends
  // both sides at once, dropping what is still queued for the client (an abortive close).
  virtual Status Abort() = 0;
  virtual const std::string& ID() const = 0;
  // The tracker's JSON object: "id", "metadata", "upload", "download", "start", "chains",
  // "rule", "rulePayload".
  virtual boost::json::object MarshalJSON() const = 0;
};
using trackerPtr = std::shared_ptr<tracker>;

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<trackerPtr> Connections;
  // {"downloadTotal", "uploadTotal", "connections": [...]} ("connections" is never null).
  boost::json::object MarshalJSON() const;
};

class Manager {
 public:
  // Registers t under its id, replacing an entry of the same id.
  void Join(trackerPtr t);
  // Removes the entry with t's id, if any.
  void Leave(const tracker& t);
  // The tracker registered under id, or null.
  trackerPtr Get(const std::string& id) const;
  // Every registered tracker, then the totals.
  statistic::Snapshot Snapshot() const;
  // (upload rate, download rate) in bytes per second.
  std::pair<int64_t, int64_t> Now() const { return {uploadBlip_.load(), downloadBlip_.load()}; }

  void PushUploaded(int64_t n) { uploadTotal_.Add(n); }
  void PushDownloaded(int64_t n) { downloadTotal_.Add(n); }
  // One tick of the one-second ticker: the bytes counted since the last tick become the rates;
  // once a burst of connections has ended, the memory it took is given back (pool::GiveBack).
  void Tick();
  // Starts the ticker task (once; later calls do nothing).
  void StartTicker();

 private:
  // Every io thread adds and removes one entry per connection: sharded, so they seldom wait.
  common::collections::ShardedMap<std::string, trackerPtr> connections_;
  // Added to by every io thread for each chunk relayed.
  common::collections::StripedCounter uploadTotal_;
  common::collections::StripedCounter downloadTotal_;
  // The totals at the last tick, and what came between the last two ticks; the ticker's own.
  std::atomic<int64_t> uploadAtTick_{0};
  std::atomic<int64_t> downloadAtTick_{0};
  std::atomic<int64_t> uploadBlip_{0};
  std::atomic<int64_t> downloadBlip_{0};
  std::atomic<bool> ticking_{false};
  // Connections registered now, and the most there were since memory was last given back.
  // live_ is written by every connection that opens and ends, so it is kept off the lines the
  // others share.
  alignas(64) std::atomic<int64_t> live_{0};
  alignas(64) std::atomic<int64_t> peak_{0};
  // The count of live connections at which the io threads make their next descriptor states
  // ahead (task::ReserveDescriptors); only grows.
  std::atomic<int64_t> reserveAt_{0};
  void reserveAhead(int64_t n);
};

// The process's manager; its ticker starts with the tunnel.
Manager& DefaultManager();

}  // namespace core::tunnel::statistic

// The core's small persistent store "cache.db" in the home directory: the member selected
// in each group, and the fake-address mappings when the profile keeps them. One SQLite
// table per bucket with BLOB keys; the file is held with an exclusive lock while open.
//
// Reads are answered from a copy of both buckets in memory, loaded when the file opens;
// writes change that copy at once and reach the file behind the caller, in order, on the
// store's own thread with statements prepared once. A file is opened only when its schema
// is exactly the one written here (the two tables, nothing else: no index, trigger or
// view); any other file is damaged and replaced. Every statement runs within a time limit.
//
//   auto cache = cachefile::Cache();               // opened on first use, never fails
//   cache->SetSelected("Proxy", "node-1");
//   if (auto m = cache->SelectedMap()) restore(*m);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/common/errors/errors.hpp"
#include "core/common/value/hash.hpp"

struct sqlite3;

namespace core::component::profile::cachefile {

// The longest a single statement may run (loading a bucket, one write) before it is stopped.
inline constexpr std::chrono::milliseconds kStatementTimeLimit{2000};
// Writes waiting for the file at most. Past it (a stalled disk), a new write is dropped and
// counted instead of making its caller, often an io thread answering DNS, wait; the copy in
// memory keeps it. A clear of the fake-address bucket is never dropped.
inline constexpr size_t kMaxPendingWrites = size_t{1} << 16;

// Host names in the fake-address bucket come from outside: keyed hashing.
using fakeipMap = std::unordered_map<std::string, std::string, common::value::KeyedStringHash, std::equal_to<>>;

class CacheFile {
 public:
  // Opens the store at path, creating the file (mode 0600) when missing and replacing a
  // file that is not a sound database of this schema with a new one. Never fails: when the
  // file cannot be opened (held by another process for more than a second, say) the result
  // has no store and every operation below does nothing.
  static std::shared_ptr<CacheFile> Open(const std::string& path, size_t maxPending = kMaxPendingWrites);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool HasStore() const;
  const std::string& Path() const { return path_; }

  // Stores a group's selected member when StoreSelected is on; a failure is logged only.
  void SetSelected(std::string_view group, std::string_view selected);
  // Every stored selection (empty when none was ever stored); none when StoreSelected is
  // off or there is no store.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  // The fake-address bucket: raw byte keys and values. Writes are queued for the file; a
  // failure to write is logged by the store's thread.
  Status PutFakeip(std::string_view key, std::string_view value);
  std::optional<std::string> GetFakeip(std::string_view key);
  // Deletes the address key and, when host is not empty, the host key, in one transaction.
  Status DelFakeipPair(std::string_view ip, std::string_view host);
  // Deletes the whole bucket.
  Status FlushFakeIP();

  // Writes what is queued, then closes the file.
  Status Close();

  // Writes dropped because too many waited for the file.
  uint64_t DroppedWrites() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct write {
    enum Kind { PutSelected, PutFakeip, DelFakeip, FlushFakeip } kind;
    std::string key;
    std::string value;  // PutSelected/PutFakeip: the value; DelFakeip: a second key or empty
  };
  class writer;

  CacheFile(std::string path, sqlite3* db, std::map<std::string, std::string> selected, fakeipMap fakeip);
  void enqueue(write w);
  void run();

  const std::string path_;

  // The copy in memory; mu_ is never held across a statement.
  mutable std::mutex mu_;
  bool open_ = false;
  std::map<std::string, std::string> selected_;
  fakeipMap fakeip_;

  // The queue of writes for the store's thread.
  std::mutex qmu_;
  std::condition_variable qcv_;  // the store's thread waits for writes
  std::deque<write> queue_;
  size_t maxPending_ = kMaxPendingWrites;
  std::atomic<uint64_t> dropped_{0};
  bool stopping_ = false;
  std::unique_ptr<writer> writer_;
  std::thread thread_;
  std::mutex closeMu_;  // one Close at a time
};

// The process's cache file at the home directory's "cache.db", opened on first use.
std::shared_ptr<CacheFile> Cache();
// The process's cache file when Cache has opened it, else none (nothing is opened).
std::shared_ptr<CacheFile> OpenedCache();

}  // namespace core::component::profile::cachefile

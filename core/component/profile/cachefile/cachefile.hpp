// The core's small persistent store "cache.db" in the home directory: the member selected
// in each group, and the fake-address mappings when the profile keeps them. One SQLite
// table per bucket with BLOB keys; the file is held with an exclusive lock while open.
//
//   auto cache = cachefile::Cache();               // opened on first use, never fails
//   cache->SetSelected("Proxy", "node-1");
//   if (auto m = cache->SelectedMap()) restore(*m);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

struct sqlite3;

namespace core::component::profile::cachefile {

class CacheFile {
 public:
  // Opens the store at path, creating the file (mode 0600) when missing and replacing a
  // file that is not a sound database with a new one. Never fails: when the file cannot
  // be opened (held by another process for more than a second, say) the result has no
  // store and every operation below does nothing.
  static std::shared_ptr<CacheFile> Open(const std::string& path);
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

  // The fake-address bucket: raw byte keys and values.
  Status PutFakeip(std::string_view key, std::string_view value);
  std::optional<std::string> GetFakeip(std::string_view key);
  // Deletes the address key and, when host is not empty, the host key, in one transaction.
  Status DelFakeipPair(std::string_view ip, std::string_view host);
  // Deletes the whole bucket.
  Status FlushFakeIP();

  Status Close();

 private:
  explicit CacheFile(std::string path, sqlite3* db) : path_(std::move(path)), DB(db) {}
  Status writeFailed(const Error& e);

  const std::string path_;
  mutable std::mutex mu_;  // one transaction at a time
  sqlite3* DB = nullptr;
};

// The process's cache file at the home directory's "cache.db", opened on first use.
std::shared_ptr<CacheFile> Cache();

}  // namespace core::component::profile::cachefile

// The fake-address pool of fake-IP mode: one address per host name from a private range,
// handed out in order, wrapping around and reusing the oldest when the range is used up.
//
//   auto pool = Pool::New({.IPNet = {ip, 16}, .Size = 1000});   // Result<PoolPtr>
//   auto ip = (*pool)->Lookup("example.com");                   // 198.18.0.4
//   (*pool)->LookBack(ip);                                      // "example.com"
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/nnip/nnip.hpp"
#include "core/component/fakeip/addr.hpp"
#include "core/component/fakeip/store.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"
#include "core/component/trie/domain.hpp"

namespace core::component::fakeip {

using common::net::IP;
using HostSet = trie::DomainTrie<std::monostate>;

struct Options {
  common::nnip::Prefix IPNet;           // the range, e.g. 198.18.0.1/16
  std::shared_ptr<const HostSet> Host;  // names that get no fake address, or none
  int Size = 1000;                      // mappings kept by the memory store
  bool Persistence = false;             // "store-fake-ip": keep mappings in the cache file
  // With Persistence: the cache file to use; none means the process's cache file.
  std::shared_ptr<profile::cachefile::CacheFile> CacheFile;
};

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

class Pool {
 public:
  // Fails with "ipnet don't have valid ip" for a range without room for an address below
  // its last one (an IPv4 range must be /29 or wider). A pool over the cache file continues
  // from the position the previous pool saved; the pool it replaces saves its position first.
  static Result<PoolPtr> New(const Options& options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The host's fake address (letter case ignored), handing out a new one when it has none.
  IP Lookup(std::string_view host);
  // The host behind a fake address.
  std::optional<std::string> LookBack(const IP& ip);
  bool Exist(const IP& ip);
  // Whether the name is in the skip set (as given, by the set's own rules).
  bool ShouldSkipped(std::string_view host) const;

  IP Gateway() const { return gateway.ToIP(); }
  IP Broadcast() const { return last.ToIP(); }
  common::nnip::Prefix IPNet() const { return ipnet; }

  // Copies the other pool's mappings here when both keep them in memory.
  void CloneFrom(Pool& other);
  // Empties the store and starts again at the first address; on failure nothing changes.
  Status FlushFakeIP();
  // Saves the position in the cache file (nothing with the memory store, or once a newer
  // pool over the same file has taken over). Also done when the pool is destroyed.
  void StoreState();

 private:
  Pool() = default;
  Addr get(const std::string& host);
  void restoreState();
  Status flushLocked();
  void storeStateLocked();

  Addr gateway;
  Addr first;
  Addr last;
  Addr offset;
  bool cycle = false;
  std::mutex mux;
  std::shared_ptr<const HostSet> host;
  common::nnip::Prefix ipnet;
  std::unique_ptr<store> store_;
  std::shared_ptr<profile::cachefile::CacheFile> file_;  // with the cache-file store
  bool superseded_ = false;                              // a newer pool owns the saved state
};

}  // namespace core::component::fakeip

// Where a pool keeps its mappings: two bounded in-memory caches, or the cache file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/component/fakeip/addr.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"

namespace core::component::fakeip {

class store {
 public:
  virtual ~store() = default;
  // Copies every mapping into other when both keep them in memory; otherwise nothing.
  virtual void CloneTo(store& other) = 0;
  // Forgets the address and the host it was given to.
  virtual void DelByIP(const Addr& ip) = 0;
  virtual bool Exist(const Addr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  // The host's address, only while the address still maps back to the host.
  virtual std::optional<Addr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const Addr& ip) = 0;
  virtual void PutByHost(const std::string& host, const Addr& ip) = 0;
  virtual void PutByIP(const Addr& ip, const std::string& host) = 0;

  // The pool's saved position (cache-file store only; a memory store keeps none).
  struct State {
    std::optional<std::string> offset;  // raw bytes as stored
    bool cycle = false;
  };
  virtual State LoadState() { return {}; }
  virtual void SaveState(const Addr&, bool) {}
};

// Keys of the cache-file store in the "fakeip" bucket. Host names, addresses and the saved
// position each have their own prefix there, so that no host name can stand for an address
// or for the state.
std::string HostKey(std::string_view host);
std::string AddrKey(const Addr& ip);
extern const std::string OffsetKey;  // the last handed-out address
extern const std::string CycleKey;   // present once the pool has wrapped around

std::unique_ptr<store> NewMemoryStore(int size);
std::unique_ptr<store> NewCacheFileStore(std::shared_ptr<profile::cachefile::CacheFile> cache);

}  // namespace core::component::fakeip

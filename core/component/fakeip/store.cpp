/*
 * Keeps both directions of a fake-IP mapping, host to address and address to host, behind one
 * interface with two backends: a pair of bounded LRU caches, or records in the cache file. Each
 * direction is written by its own call, so a mapping is complete only after both PutByHost and
 * PutByIP have run. GetByHost cross-checks the reverse entry before it answers, so a half-written
 * or half-evicted pair reads as absent there. The cache-file backend also keeps the pool's
 * position, under keys apart from the mappings.
 */
#include "core/component/fakeip/store.hpp"

#include "core/common/cache/cache.hpp"

namespace core::component::fakeip {

namespace {

struct AddrHash {
  size_t operator()(const Addr& a) const noexcept {
    // Multiplication binds tighter than XOR, so the upper half is multiplied by 31 before it is
    // folded into the lower one; without the factor, two values with swapped halves would collide.
    return std::hash<uint64_t>{}(static_cast<uint64_t>(a.v) ^ static_cast<uint64_t>(a.v >> 64) * 31) ^ a.v6;
  }
};

namespace cache = common::cache;

class memoryStore final : public store {
 public:
  explicit memoryStore(int size)
      : cacheIP(cache::New<std::string, Addr>(cache::WithSize{size})),
        cacheHost(cache::New<Addr, std::string, AddrHash>(cache::WithSize{size})) {}

  void CloneTo(store& other) override {
    if (auto* m = dynamic_cast<memoryStore*>(&other)) {
      cacheIP->CloneTo(*m->cacheIP);
      cacheHost->CloneTo(*m->cacheHost);
    }
  }
  void DelByIP(const Addr& ip) override {
    // The reverse entry is the only way from an address to its host key, so it is read before it
    // is deleted. If it was evicted already, the forward entry stays, and GetByHost rejects it.
    if (auto host = cacheHost->Get(ip)) cacheIP->Delete(*host);
    cacheHost->Delete(ip);
  }
  bool Exist(const Addr& ip) override { return cacheHost->Exist(ip); }
  Status FlushFakeIP() override {
    (void)cacheIP->Clear();
    return cacheHost->Clear();
  }
  std::optional<Addr> GetByHost(const std::string& host) override {
    auto ip = cacheIP->Get(host);
    if (!ip) return std::nullopt;
    // The two caches evict independently: an address whose reverse entry was pushed out
    // (or now names another host) is no longer this host's.
    auto back = cacheHost->Get(*ip);
    if (!back || *back != host) return std::nullopt;
    return ip;
  }
  std::optional<std::string> GetByIP(const Addr& ip) override {
    auto host = cacheHost->Get(ip);
    // The value is not used: the read refreshes the forward entry in its LRU cache, so that both
    // directions of a mapping in use age together.
    if (host) (void)cacheIP->Get(*host);
    return host;
  }
  void PutByHost(const std::string& host, const Addr& ip) override { cacheIP->Set(host, ip); }
  void PutByIP(const Addr& ip, const std::string& host) override { cacheHost->Set(ip, host); }

 private:
  std::unique_ptr<cache::LruCache<std::string, Addr>> cacheIP;
  std::unique_ptr<cache::LruCache<Addr, std::string, AddrHash>> cacheHost;
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(std::shared_ptr<profile::cachefile::CacheFile> c) : cache(std::move(c)) {}

  void CloneTo(store&) override {}
  void DelByIP(const Addr& ip) override {
    const std::string ipKey = AddrKey(ip);
    // The pair is deleted by both keys, and the address yields just one of them, so the host is
    // looked up first.
    auto host = cache->GetFakeip(ipKey);
    (void)cache->DelFakeipPair(ipKey, host ? HostKey(*host) : std::string());
  }
  bool Exist(const Addr& ip) override { return GetByIP(ip).has_value(); }
  Status FlushFakeIP() override { return cache->FlushFakeIP(); }
  std::optional<Addr> GetByHost(const std::string& host) override {
    auto value = cache->GetFakeip(HostKey(host));
    if (!value) return std::nullopt;
    std::optional<Addr> ip;
    // Four bytes are taken whole, 16 or more are cut to the first 16, and other lengths, such as
    // 5, leave ip empty, so the host reads as unmapped.
    if (value->size() == 4) {
      ip = Addr::FromBytes(*value);
    } else if (value->size() >= 16) {
      ip = Addr::FromBytes(std::string_view(*value).substr(0, 16));
    }
    if (!ip) return std::nullopt;
    // An empty optional compares unequal to any string, so this one test covers both a missing
    // reverse record and one that names another host.
    if (GetByIP(*ip) != host) return std::nullopt;
    return ip;
  }
  std::optional<std::string> GetByIP(const Addr& ip) override { return cache->GetFakeip(AddrKey(ip)); }
  void PutByHost(const std::string& host, const Addr& ip) override {
    (void)cache->PutFakeip(HostKey(host), ip.Bytes());  // logged by the cache file
  }
  void PutByIP(const Addr& ip, const std::string& host) override { (void)cache->PutFakeip(AddrKey(ip), host); }

  // The offset is returned as stored, undecoded; for the cycle the presence of its key counts, not
  // its value.
  State LoadState() override { return {cache->GetFakeip(OffsetKey), cache->GetFakeip(CycleKey).has_value()}; }
  void SaveState(const Addr& offset, bool cycle) override {
    (void)cache->PutFakeip(OffsetKey, offset.Bytes());
    // A false cycle writes nothing, so a flag stored by an earlier save is not cleared here.
    if (cycle) (void)cache->PutFakeip(CycleKey, offset.Bytes());
  }

 private:
  std::shared_ptr<profile::cachefile::CacheFile> cache;
};

}  // namespace

std::string HostKey(std::string_view host) { return "host:" + std::string(host); }
std::string AddrKey(const Addr& ip) { return "addr:" + ip.Bytes(); }
const std::string OffsetKey = "state:key-offset-fake-ip";
const std::string CycleKey = "state:key-cycle-fake-ip";

std::unique_ptr<store> NewMemoryStore(int size) { return std::make_unique<memoryStore>(size); }

std::unique_ptr<store> NewCacheFileStore(std::shared_ptr<profile::cachefile::CacheFile> cache) {
  return std::make_unique<cachefileStore>(std::move(cache));
}

}  // namespace core::component::fakeip

// The enhancer: hands out fake addresses in fake-ip mode and remembers which host name stands
// behind an address (fake-ip and redir-host modes), so the tunnel can map a destination back to
// its name.
//
//   auto e = NewEnhancer(cfg);   e->PatchFrom(*old);   resolver::DefaultEnhancer.store(e);
//   auto [host, found] = e->FindHostByIP(ip);
#pragma once

#include <memory>
#include <string>

#include "core/common/cache/cache.hpp"
#include "core/component/fakeip/pool.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/dns/resolver.hpp"

namespace core::dns {

// Address (IPv4-mapped ones as IPv4) to host name; stale entries are kept and returned, so
// entries leave only when the size bound pushes them out.
using MappingCache = common::cache::LruCache<IP, std::string>;
using MappingPtr = std::shared_ptr<MappingCache>;

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  bool FakeIPEnabled() override;
  // The pool's host for ip, else the mapping's; no mode check.
  std::pair<std::string, bool> FindHostByIP(const IP& ip) override;
  Status FlushFakeIP() override;
  void InsertHostByIP(const IP& ip, const std::string& host) override;
  bool IsExistFakeIP(const IP& ip) override;
  bool IsFakeBroadcastIP(const IP& ip) override;
  // In the pool's range, not its gateway or last address.
  bool IsFakeIP(const IP& ip) override;
  bool MappingEnabled() override;
  void StoreFakePoolState() override;

  // Takes over the state of the enhancer installed before: its name mapping (entries, expiries
  // and recency order) and its pool's stored pairs.
  void PatchFrom(ResolverEnhancer& old);

  constant::DNSMode Mode() const { return mode; }
  const component::fakeip::PoolPtr& FakePool() const { return fakePool; }
  const MappingPtr& Mapping() const { return mapping; }

 private:
  friend std::shared_ptr<ResolverEnhancer> NewEnhancer(const ResolverConfig& cfg, const Tuning& tuning);
  constant::DNSMode mode;
  component::fakeip::PoolPtr fakePool;  // fake-ip mode only
  MappingPtr mapping;                   // fake-ip and redir-host modes
};
using EnhancerPtr = std::shared_ptr<ResolverEnhancer>;

EnhancerPtr NewEnhancer(const ResolverConfig& cfg, const Tuning& tuning = {});

}  // namespace core::dns

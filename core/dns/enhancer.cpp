#include "core/dns/enhancer.hpp"

#include "core/dns/filters.hpp"

namespace core::dns {

namespace net = common::net;
namespace cache = common::cache;

// Normal mode leaves both stores null, and every other mode gets the mapping.
EnhancerPtr NewEnhancer(const ResolverConfig& cfg, const Tuning& tuning) {
  auto e = std::shared_ptr<ResolverEnhancer>(new ResolverEnhancer());
  e->mode = cfg.EnhancedMode;
  if (e->mode != constant::DNSMode::Normal) {
    if (e->mode == constant::DNSMode::FakeIP) e->fakePool = cfg.Pool;
    e->mapping = std::make_shared<MappingCache>(cache::WithSize{tuning.CacheSize}, cache::WithStale{true});
  }
  return e;
}

bool ResolverEnhancer::FakeIPEnabled() { return mode == constant::DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() {
  return mode == constant::DNSMode::FakeIP || mode == constant::DNSMode::Mapping;
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const IP& ip) {
  const IP a = net::Unmap(ip);
  // The pool is asked first, so its host wins when both stores know the address.
  if (fakePool) {
    if (auto host = fakePool->LookBack(a)) return {*host, true};
  }
  if (mapping) {
    if (auto host = mapping->Get(a)) return {*host, true};
  }
  return {std::string(), false};
}

Status ResolverEnhancer::FlushFakeIP() {
  if (fakePool) return fakePool->FlushFakeIP();
  return {};
}

void ResolverEnhancer::InsertHostByIP(const IP& ip, const std::string& host) {
  if (mapping) mapping->Set(net::Unmap(ip), host);
}

bool ResolverEnhancer::IsExistFakeIP(const IP& ip) {
  return FakeIPEnabled() && fakePool && fakePool->Exist(net::Unmap(ip));
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IP& ip) {
  return FakeIPEnabled() && fakePool && net::Unmap(ip) == fakePool->Broadcast();
}

// Tests the range only, whether or not a host holds the address; IsExistFakeIP asks the pool about
// the address itself.
bool ResolverEnhancer::IsFakeIP(const IP& ip) {
  if (!FakeIPEnabled() || !fakePool) return false;
  const IP a = net::Unmap(ip);
  return PrefixContains(fakePool->IPNet(), a) && a != fakePool->Gateway() && a != fakePool->Broadcast();
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakePool) fakePool->StoreState();
}

void ResolverEnhancer::PatchFrom(ResolverEnhancer& old) {
  if (mapping && old.mapping) old.mapping->CloneTo(*mapping);
  // Both enhancers may hold the same pool, which then already has its pairs and needs no copy.
  if (fakePool && old.fakePool && fakePool != old.fakePool) fakePool->CloneFrom(*old.fakePool);
}

}  // namespace core::dns

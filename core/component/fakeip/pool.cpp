/*
 * Gives each new host name the next address of a range by moving offset one step, and goes back to
 * first at the end. New checks the range and picks the store; over a cache file it makes the pool
 * it replaces save its position before restoring from it. Lookup asks the store and calls get on a
 * miss. Methods ending in Locked expect mux to be held, except while New is still the pool's sole
 * owner.
 */
#include "core/component/fakeip/pool.hpp"

#include <algorithm>

#include "core/component/geodata/strmatcher/strmatcher.hpp"

namespace core::component::fakeip {

namespace {

// The newest pool over each cache file, so that it saves its position before a new pool
// over the same file reads it.
std::mutex liveMu;
// Weak, so that these globals keep neither a pool nor its cache file open. Both are guarded by
// liveMu.
std::weak_ptr<Pool> livePool;
std::weak_ptr<profile::cachefile::CacheFile> liveFile;

unsigned __int128 HostMask(const Addr& a, int bits) {
  if (bits >= a.Width()) return 0;
  return (static_cast<unsigned __int128>(1) << (a.Width() - bits)) - 1;
}

bool Contains(const Addr& network, int bits, const Addr& ip) {
  if (ip.v6 != network.v6) return false;
  return (ip.v & ~HostMask(ip, bits)) == network.v;
}

}  // namespace

Result<PoolPtr> Pool::New(const Options& o) {
  const Error invalid("ipnet don't have valid ip");
  if (!o.IPNet.addr) return Fail(invalid);
  const Addr given = Addr::From(*o.IPNet.addr);
  if (o.IPNet.bits < 0 || o.IPNet.bits > given.Width()) return Fail(invalid);

  PoolPtr p(new Pool());
  const unsigned __int128 hostMask = HostMask(given, o.IPNet.bits);
  const Addr network{given.v6, given.v & ~hostMask};
  if (given.Max() - network.v < 4) return Fail(invalid);  // first would leave the address space
  p->gateway = Addr{given.v6, network.v + 1};
  p->first = Addr{given.v6, network.v + 4};
  p->last = Addr{given.v6, network.v | hostMask};
  // A /30 fails here, with first at network + 4 and last at network + 3. A /29 leaves .4 to .6 to
  // hand out.
  if (p->first.v >= p->last.v) return Fail(invalid);
  // One before first, because get steps forward before it uses the position.
  p->offset = Addr{given.v6, p->first.v - 1};
  p->host = o.Host;
  p->ipnet = o.IPNet;

  if (!o.Persistence) {
    p->store_ = NewMemoryStore(o.Size);
    return p;
  }
  p->file_ = o.CacheFile ? o.CacheFile : profile::cachefile::Cache();
  p->store_ = NewCacheFileStore(p->file_);
  // Held until the new pool is registered, so two calls cannot both take over from the same pool.
  std::lock_guard live(liveMu);
  if (auto prev = livePool.lock(); prev && liveFile.lock() == p->file_) {
    std::lock_guard lock(prev->mux);
    prev->storeStateLocked();
    prev->superseded_ = true;
  }
  p->restoreState();
  livePool = p;
  liveFile = p->file_;
  return p;
}

Pool::~Pool() {
  if (!file_) return;
  std::lock_guard lock(mux);
  storeStateLocked();
}

Addr Pool::get(const std::string& h) {
  offset.v += 1;
  if (offset.v >= last.v) {
    cycle = true;
    offset = first;
  }
  // After a wrap an address may still belong to an older host, whose mapping has to go first.
  if (cycle || store_->Exist(offset)) store_->DelByIP(offset);
  store_->PutByIP(offset, h);
  return offset;
}

IP Pool::Lookup(std::string_view name) {
  std::lock_guard lock(mux);
  const std::string h = geodata::strmatcher::ToLower(name);
  if (auto ip = store_->GetByHost(h)) return ip->ToIP();
  const Addr ip = get(h);
  // get stored address to host; this adds the opposite direction.
  store_->PutByHost(h, ip);
  return ip.ToIP();
}

std::optional<std::string> Pool::LookBack(const IP& ip) {
  std::lock_guard lock(mux);
  return store_->GetByIP(Addr::From(ip));
}

bool Pool::Exist(const IP& ip) {
  std::lock_guard lock(mux);
  return store_->Exist(Addr::From(ip));
}

bool Pool::ShouldSkipped(std::string_view name) const { return host && host->Search(name) != nullptr; }

void Pool::CloneFrom(Pool& other) { other.store_->CloneTo(*store_); }

Status Pool::flushLocked() {
  if (auto st = store_->FlushFakeIP(); !st) return st;
  cycle = false;
  offset = Addr{first.v6, first.v - 1};
  return {};
}

Status Pool::FlushFakeIP() {
  std::lock_guard lock(mux);
  return flushLocked();
}

void Pool::storeStateLocked() {
  if (superseded_) return;
  store_->SaveState(offset, cycle);
}

void Pool::StoreState() {
  std::lock_guard lock(mux);
  storeStateLocked();
}

void Pool::restoreState() {
  const auto state = store_->LoadState();
  if (state.cycle) cycle = true;
  if (state.offset) {
    const auto saved = Addr::FromBytes(*state.offset);
    // Undoes the + 4 from New to get the network address back.
    const Addr network{first.v6, first.v - 4};
    if (saved && Contains(network, ipnet.bits, *saved)) {
      // Inside the prefix but possibly before first or at last (a saved gateway, say):
      // continue from the nearest position that hands out a valid address next.
      offset = Addr{first.v6, std::clamp(saved->v, first.v - 1, last.v - 1)};
      return;
    }
    (void)flushLocked();
    return;
  }
  // Mappings without a saved position: an occupied first address shows that they are left over, so
  // they are dropped.
  if (store_->Exist(first)) (void)flushLocked();
}

}  // namespace core::component::fakeip

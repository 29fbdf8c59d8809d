/*
 * Keeps UDP sessions and creation signals in one map, where a key's slot holds either a session or
 * a signal. Operations on local sockets first fetch the session under the table's lock, release
 * that lock, and then take the session's own mutex, so the two locks are never held together.
 * Shared ownership keeps a fetched session alive even if its key is deleted or replaced meanwhile.
 * Sockets are closed and visitors run with neither lock held.
 */
#include "core/component/nat/table.hpp"

#include <vector>

namespace core::component::nat {

namespace {

NatLock newLock() { return std::make_shared<common::task::Event>(); }

NatLock setLock() {
  NatLock l = newLock();
  l->Set();
  return l;
}

}  // namespace

Table::EntryPtr Table::getEntry(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = mapping_.find(key);
  if (it == mapping_.end()) return nullptr;
  // A slot holding a creation signal counts as no session, the same as a missing key.
  if (const auto* e = std::get_if<EntryPtr>(&it->second)) return *e;
  return nullptr;
}

void Table::Set(const std::string& key, constant::PacketConnPtr pc) {
  auto fresh = std::make_shared<Entry>(std::move(pc));
  // Starts as a null EntryPtr, and so does the slot that mapping_[key] makes for a new key; the
  // null check below covers that case, and the get_if a replaced signal.
  Slot old;
  {
    std::unique_lock lock(mu_);
    Slot& slot = mapping_[key];
    old = std::exchange(slot, std::move(fresh));
  }
  // The replaced session's local sockets are unreachable from now on: close them, outside the
  // table's lock.
  const auto* previous = std::get_if<EntryPtr>(&old);
  if (!previous || !*previous) return;
  std::vector<net::PacketConnPtr> sockets;
  {
    std::lock_guard lock((*previous)->mu);
    for (auto& [_, local] : (*previous)->LocalUDPConnMap)
      if (const auto* c = std::get_if<net::PacketConnPtr>(&local); c && *c) sockets.push_back(*c);
    (*previous)->LocalUDPConnMap.clear();
  }
  for (const auto& c : sockets) (void)c->Close();
}

constant::PacketConnPtr Table::Get(const std::string& key) {
  EntryPtr e = getEntry(key);
  return e ? e->PacketConn : nullptr;
}

std::pair<NatLock, bool> Table::GetOrCreateLock(const std::string& key) {
  NatLock created = newLock();  // made before the look-up, stored only when the key is empty
  std::unique_lock lock(mu_);
  // created is copied into the slot, so the creator and later callers share one event; racing
  // callers are ordered by the exclusive lock and just one sees inserted.
  auto [it, inserted] = mapping_.try_emplace(key, created);
  if (inserted) return {created, false};
  if (const auto* l = std::get_if<NatLock>(&it->second)) return {*l, true};
  // The key holds a session: this signal is made for the caller alone and is not stored, so the
  // session stays in place.
  return {setLock(), true};
}

void Table::Delete(const std::string& key) {
  // Locals are destroyed in reverse order, so declaring old before lock makes the unlock come
  // first and a session's destructor run after it.
  Slot old;  // released outside the lock
  std::unique_lock lock(mu_);
  auto it = mapping_.find(key);
  if (it == mapping_.end()) return;
  old = std::move(it->second);
  mapping_.erase(it);
}

net::PacketConnPtr Table::GetLocalConn(const std::string& key, const std::string& lAddr) {
  // Declared before the lock guard so that the entry, which owns the mutex, outlives the guard
  // even when this is its last reference.
  EntryPtr e = getEntry(key);
  if (!e) return nullptr;
  std::lock_guard lock(e->mu);
  auto it = e->LocalUDPConnMap.find(lAddr);
  if (it == e->LocalUDPConnMap.end()) return nullptr;
  const auto* c = std::get_if<net::PacketConnPtr>(&it->second);
  return c ? *c : nullptr;
}

bool Table::AddLocalConn(const std::string& key, const std::string& lAddr, net::PacketConnPtr conn) {
  EntryPtr e = getEntry(key);
  if (!e) return false;
  std::lock_guard lock(e->mu);
  // Replaces whatever the local key held, be it a creation signal or an earlier socket.
  e->LocalUDPConnMap.insert_or_assign(lAddr, std::move(conn));
  return true;
}

void Table::RangeLocalConn(const std::string& key,
                           const std::function<bool(const std::string& lAddr, const net::PacketConnPtr& conn)>& visit) {
  EntryPtr e = getEntry(key);
  if (!e) return;
  // Copies of the pointers keep the sockets alive during the visits, though one removed meanwhile
  // may still be visited.
  std::vector<std::pair<std::string, net::PacketConnPtr>> snapshot;
  {
    std::lock_guard lock(e->mu);
    for (const auto& [lAddr, local] : e->LocalUDPConnMap)
      if (const auto* c = std::get_if<net::PacketConnPtr>(&local)) snapshot.emplace_back(lAddr, *c);
  }
  for (const auto& [lAddr, conn] : snapshot)
    if (!visit(lAddr, conn)) return;
}

std::pair<NatLock, bool> Table::GetOrCreateLockForLocalConn(const std::string& key, const std::string& lAddr) {
  EntryPtr e = getEntry(key);
  // False with a null signal means there is no session; false with a signal makes the caller the
  // creator. Check the pointer before the flag.
  if (!e) return {nullptr, false};
  NatLock created = newLock();
  std::lock_guard lock(e->mu);
  auto [it, inserted] = e->LocalUDPConnMap.try_emplace(lAddr, created);
  if (inserted) return {created, false};
  if (const auto* l = std::get_if<NatLock>(&it->second)) return {*l, true};
  return {setLock(), true};
}

void Table::DeleteLocalConnMap(const std::string& key, const std::string& lAddr) {
  EntryPtr e = getEntry(key);
  if (!e) return;
  // As in Delete, old comes before the guard, so the table's reference to the socket is dropped
  // after the mutex is released.
  Local old;
  std::lock_guard lock(e->mu);
  auto it = e->LocalUDPConnMap.find(lAddr);
  if (it == e->LocalUDPConnMap.end()) return;
  old = std::move(it->second);
  e->LocalUDPConnMap.erase(it);
}

}  // namespace core::component::nat

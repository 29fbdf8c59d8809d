/*
 * Shares TUIC clients among connections, with separate lists for streams and for UDP. A request
 * goes through ask, which takes the least loaded client of the same dialer or creates one, and
 * tries a fresh client if the first is out of streams. Idle clients are closed during these
 * lookups, not by a timer, so they stay until the next request on their list. Each list is guarded
 * by its own mutex, which is released before a coroutine waits.
 */
#include "core/transport/tuic/pool.hpp"

#include "core/common/net/refconn.hpp"
#include "core/log/log.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::transport::tuic {

bool SameDialer(const constant::DialerPtr& a, const constant::DialerPtr& b) {
  // Also covers two null dialers; a single null one matches nothing.
  if (a == b) return true;
  return a && b && a->SameAs(*b);
}

PoolClient::PoolClient(ClientOption option)
    : newClientOption_(std::make_shared<const ClientOption>(std::move(option))) {}

PoolClient::~PoolClient() { log::Debugln("Close Tuic PoolClient at %p", static_cast<const void*>(this)); }

ClientPtr PoolClient::getClient(bool udp, const constant::DialerPtr& dialer) {
  auto& l = list(udp);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(l.mu);
  ClientPtr chosen;
  for (const auto& c : l.clients) {
    if (!SameDialer(c->dialerRef, dialer)) continue;
    // The strict comparison keeps the earlier client on a tie, and new clients are put in front,
    // so the newest wins.
    if (!chosen || c->OpenStreams() < chosen->OpenStreams()) chosen = c;
  }
  std::erase_if(l.clients, [&](const ClientPtr& c) {
    // The chosen client is spared even when its idle time has run out, as it is about to be used.
    // One with open streams stays however old its last visit.
    if (c == chosen || c->OpenStreams() != 0 || now - c->lastVisited <= kClientIdleTimeout) return false;
    c->Close();
    return true;
  });
  // Still under the lock, so another lookup cannot see the old time and close the client before
  // its first stream opens.
  if (chosen) chosen->lastVisited = now;
  return chosen;
}

ClientPtr PoolClient::newClient(bool udp, const constant::DialerPtr& dialer) {
  auto& l = list(udp);
  auto c = NewClient(newClientOption_, udp);
  c->dialerRef = dialer;
  // Set before the client enters the list, or a concurrent lookup could take it for long idle.
  c->lastVisited = std::chrono::steady_clock::now();
  std::lock_guard g(l.mu);
  l.clients.push_front(c);
  return c;
}

std::deque<ClientPtr> PoolClient::Clients(bool udp) {
  auto& l = list(udp);
  std::lock_guard g(l.mu);
  // Returns a copy, so the caller can walk it without the lock.
  return l.clients;
}

// Asks the chosen client, and once more a new one when the chosen has no stream left.
template <class T, class Ask>
Task<Result<T>> PoolClient::ask(bool udp, const constant::DialerPtr& dialer, Ask ask) {
  auto c = getClient(udp, dialer);
  if (!c) c = newClient(udp, dialer);
  auto got = co_await ask(c);
  // Other errors go straight to the caller. The full client stays in the list, and a second
  // refusal is returned as it is.
  if (!got && got.error() == ErrTooManyOpenStreams) {
    c = newClient(udp, dialer);
    got = co_await ask(c);
  }
  co_return got;
}

Task<Result<net::ConnPtr>> PoolClient::DialContextWithDialer(Context ctx, constant::MetadataPtr metadata,
                                                             constant::DialerPtr dialer, DialFunc dial) {
  // Captures by reference are valid here because this coroutine waits for ask, which keeps its
  // parameters alive until then.
  auto dialOne = [&](const ClientPtr& c) { return c->DialContextWithDialer(ctx, metadata, dialer, dial); };
  auto conn = co_await ask<net::ConnPtr>(false, dialer, dialOne);
  if (!conn) co_return Fail(conn.error());
  // Passes a shared pointer to the pool with the connection; shared_from_this requires that a
  // shared_ptr owns the pool, as NewPoolClient arranges.
  co_return net::NewRefConn(std::move(*conn), shared_from_this());
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacketWithDialer(Context ctx, constant::MetadataPtr metadata,
                                                                    constant::DialerPtr dialer, DialFunc dial) {
  auto listenOne = [&](const ClientPtr& c) { return c->ListenPacketWithDialer(ctx, metadata, dialer, dial); };
  auto pc = co_await ask<net::PacketConnPtr>(true, dialer, listenOne);
  if (!pc) co_return Fail(pc.error());
  co_return net::NewRefPacketConn(std::move(*pc), shared_from_this());
}

PoolClientPtr NewPoolClient(ClientOption option) {
  auto p = std::make_shared<PoolClient>(std::move(option));
  log::Debugln("New Tuic PoolClient at %p", static_cast<const void*>(p.get()));
  return p;
}

}  // namespace core::transport::tuic

// The TUIC pool client: the clients of one proxy, kept apart for TCP and for UDP and per dialer
// (interface, routing mark, ...). A request goes to the least loaded client of its dialer, to a
// new client when none has room, and clients idle for half an hour with nothing open are closed.
//
//   auto pool = tuic::NewPoolClient(option);
//   auto c = co_await pool->DialContextWithDialer(ctx, metadata, dialer, dialFn);
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "core/transport/tuic/client.hpp"

namespace core::transport::tuic {

// A client with no open stream left alone this long is closed by the next choice in its list.
inline constexpr auto kClientIdleTimeout = std::chrono::minutes(30);

// Whether two dialers open the same kind of socket: the same object, or equal by SameAs (two
// system dialers with equal settings, two relay hops through the same proxy).
bool SameDialer(const constant::DialerPtr& a, const constant::DialerPtr& b);

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  explicit PoolClient(ClientOption option);
  // Logs "Close Tuic PoolClient at %p"; the clients go with their last holders.
  ~PoolClient();

  // Through the chosen client; at its stream limit once more through a new one. The connection
  // keeps the pool alive.
  Task<Result<net::ConnPtr>> DialContextWithDialer(Context ctx, constant::MetadataPtr metadata,
                                                   constant::DialerPtr dialer, DialFunc dial);
  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(Context ctx, constant::MetadataPtr metadata,
                                                          constant::DialerPtr dialer, DialFunc dial);

  // The least loaded client of dialer (the newest on a tie), sweeping idle ones; none when the
  // list has no client of dialer.
  ClientPtr getClient(bool udp, const constant::DialerPtr& dialer);
  // A new client of dialer at the front of its list.
  ClientPtr newClient(bool udp, const constant::DialerPtr& dialer);
  // The clients of a list, newest first.
  std::deque<ClientPtr> Clients(bool udp);

 private:
  struct List {
    std::mutex mu;
    std::deque<ClientPtr> clients;  // newest first
  };
  List& list(bool udp) { return udp ? udp_ : tcp_; }
  template <class T, class Ask>
  Task<Result<T>> ask(bool udp, const constant::DialerPtr& dialer, Ask ask);

  std::shared_ptr<const ClientOption> newClientOption_;
  List tcp_;
  List udp_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

// Logs "New Tuic PoolClient at %p" at debug level.
PoolClientPtr NewPoolClient(ClientOption option);

}  // namespace core::transport::tuic

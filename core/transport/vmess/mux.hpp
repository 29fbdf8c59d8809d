// The server side of Mux.Cool: one VMess stream split into sub-streams (New, Keep, End frames),
// each TCP sub-stream handed to the handler as a stream of its own and each UDP one (XUDP
// included, with its per-datagram addresses) as a packet session.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/transport/vmess/server.hpp"

namespace core::transport::vmess {

class xudpSession;

// The UDP sessions XUDP clients opened, by user and global id: a client that reconnects with
// the same id finds its session again, so the handler keeps its side of it (the outbound
// socket, and with it the address the far end sees). A session whose connection went waits
// `linger` for a reconnect, then ends. An all-zero id names no source and is never kept.
class XUDPSessions {
 public:
  explicit XUDPSessions(std::chrono::milliseconds linger) : linger_(linger) {}
  std::chrono::milliseconds Linger() const { return linger_; }
  // Sessions kept now (live or waiting).
  size_t Size() const;

  using Key = std::array<uint8_t, 24>;  // the user's command key, then the global id

 private:
  friend class xudpSession;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::map<Key, std::weak_ptr<xudpSession>> sessions_;
};

// Serves frames from body until it ends; every sub-stream is closed then, except XUDP sessions
// kept in xudp (when given) for user, which wait for a reconnect.
Task<Status> ServeMux(Context ctx, net::ConnPtr body, net::Addr source, HandlerPtr handler,
                      std::shared_ptr<XUDPSessions> xudp = nullptr, Key16 user = {});

}  // namespace core::transport::vmess

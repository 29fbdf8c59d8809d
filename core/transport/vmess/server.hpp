// The VMess server: authenticates each connection against its users (AEAD auth ids within
// ±120 s with a replay filter, and legacy auth values over a refreshed ±120 s table), reads the
// request and hands the stream, the datagrams or the multiplexed sub-streams to its Handler.
//
//   Server s(handler, {});
//   s.UpdateUsers({{"alice", uuid, 0}});
//   co_await s.HandleConn(ctx, conn, conn->RemoteAddr());    // returns when the client is done
//
// A request that fails authentication is answered with nothing: the server reads on until a
// bounded amount (fixed per process) has arrived or a time limit passes, then closes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/transport/vmess/protocol.hpp"

namespace core::transport::vmess {

using common::task::Context;
using common::task::Task;
namespace net = common::net;
namespace errors = common::errors;

// The datagrams of one UDP request, as the handler sees them.
class PacketSession {
 public:
  virtual ~PacketSession() = default;
  // One datagram and its destination (an IP or a name); ErrEOF when the session ends.
  virtual Task<Result<std::pair<size_t, socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) = 0;
  // A reply that came from `from`.
  virtual Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort from) = 0;
  virtual Status Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
};
using PacketSessionPtr = std::shared_ptr<PacketSession>;

// Where the server's requests go (the listener's bridge to the tunnel).
class Handler {
 public:
  virtual ~Handler() = default;
  // A stream to destination; returns when the connection is used up.
  virtual Task<Status> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source, socks5::Addr destination) = 0;
  // Datagrams; returns when the session ends.
  virtual Task<Status> NewPacketConnection(Context ctx, PacketSessionPtr session, net::Addr source) = 0;
  // A failure after the handshake.
  virtual void NewError(Context ctx, const Error& err) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct ServerOptions {
  // Limits of the probe-resistant close; the drain amount is drawn once per process within them.
  size_t DrainMin = 1024, DrainMax = 3072;
  std::chrono::milliseconds DrainTimeout{30000};
  std::chrono::milliseconds HandshakeTimeout{15000};
  // How long an XUDP session whose connection went waits for its client to reconnect with the
  // same global id (the handler keeps its side of the session meanwhile).
  std::chrono::milliseconds XUDPLinger{60000};
  // Seconds since the epoch (tests move it).
  std::function<int64_t()> Clock;
};

class Server {
 public:
  Server(HandlerPtr handler, ServerOptions options);
  ~Server();

  // Replaces the users (names, UUID texts or other texts, alter id counts, in the same order).
  // A bad user id fails without naming it.
  Status UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                     const std::vector<int>& alterIds);
  // Starts (and Close stops) the legacy table's refresh.
  Status Start();
  Status Close();

  // Serves one accepted connection; an authentication failure returns ErrAuth after the drain.
  Task<Status> HandleConn(Context ctx, net::ConnPtr conn, net::Addr source);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace core::transport::vmess

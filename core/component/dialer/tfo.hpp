// A TCP Fast Open connection: nothing is dialed until the first Write, whose bytes then travel
// in the opening handshake. A Read before that waits for the first Write to connect.
//
//   auto c = dialTFO(ctx, "tcp", addr, dialer);     // never fails, never connects
//   co_await c->Write(hello);                         // connects, hello as early data
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"
#include "core/component/dialer/socket.hpp"

namespace core::component::dialer {

class tfoConn final : public common::net::Conn, public common::net::WithUpstream, public common::net::EarlyConn {
 public:
  // Opens the real connection with the given bytes as early data.
  using DialFn = std::function<Task<Result<common::net::ConnPtr>>(Context ctx, std::vector<uint8_t> early)>;

  // ctx bounds the dial; cancel ends it (Close calls it).
  tfoConn(Context ctx, common::task::CancelFunc cancel, DialFn dialFn);
  ~tfoConn() override;

  // Opens the connection now with early as its first bytes.
  Task<Status> Dial(std::vector<uint8_t> early);

  // Before the connection exists: waits until a Write has made it; ErrUnexpectedEOF when the
  // context ends first (Close ends it).
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // The first Write opens the connection with buf as early data; when that fails nothing was
  // written and a later Write tries again.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Also ends a dial in progress; a connection that dial still makes is closed, never kept.
  Status Close() override;
  Status CloseWrite() override;
  // Those of the real connection; empty before it exists.
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  // No effect before the connection exists (the deadline is not kept for it).
  Status SetDeadline(common::net::Deadline t) override;
  Status SetReadDeadline(common::net::Deadline t) override;
  Status SetWriteDeadline(common::net::Deadline t) override;
  common::task::Executor GetExecutor() const override;

  // The real connection, or null before it exists.
  common::net::ConnPtr Upstream() const override;
  common::net::ConnRoles Roles() noexcept override { return common::net::RolesOf(this); }
  // Once connected this is a plain pass-through to the real connection.
  bool ReaderReplaceable() const override { return !NeedHandshake(); }
  bool WriterReplaceable() const override { return !NeedHandshake(); }
  // True until the real connection exists.
  bool NeedHandshake() const override;

 private:
  Task<Status> connect(std::vector<uint8_t> early);

  mutable std::mutex mu_;  // guards conn_ and closed_; never held across a wait
  common::net::ConnPtr conn_;
  bool closed_ = false;
  common::task::Event dialed_;
  Context ctx_;
  common::task::CancelFunc cancel_;
  DialFn dialFn_;
  common::task::Executor ex_;
};

// A Fast Open connection to addr through a copy of d (its hooks included). ctx is the dial's
// context: once it ends, the first Write fails.
std::shared_ptr<tfoConn> dialTFO(Context ctx, std::string_view network, common::net::AddrPort addr,
                                 const StreamDialer& d);

}  // namespace core::component::dialer

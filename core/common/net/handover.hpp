// The connection an inbound gives the tunnel in place of a pipe when it speaks to the dialed
// connection itself (plain HTTP forwarding frames every request and answer): the tunnel reads
// the inbound's first bytes (the request head) from it as from any client, for sniffing and for
// the first write of a dial, and then, in place of a relay, hands over the dialed connection
// with those bytes sent. The bytes then move between the two real connections, as a relay's do.
//
//   auto h = NewHandover(head, source);     // the inbound: h goes to the tunnel as its client
//   auto given = co_await h->Taken();       // the dialed connection, or why there is none
//   ... the rest of the exchange on given->conn ...
//   (void)h->Close();                       // the tunnel then ends the dialed connection
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/relay.hpp"
#include "core/common/task/event.hpp"

namespace core::common::net {

class Handover final : public Conn {
 public:
  Handover(std::vector<uint8_t> first, Addr remote, task::Executor ex);
  ~Handover() override { (void)Close(); }

  // The tunnel's side. Read gives the first bytes, then ErrEOF (the inbound sends nothing
  // more this way); Write fails, as nothing goes back this way; Close, before Give, tells the
  // inbound that no connection comes.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Status Close() override;
  Status CloseWrite() override { return {}; }
  Addr LocalAddr() const override { return Addr{"handover", std::nullopt, "handover"}; }
  Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(Deadline) override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  task::Executor GetExecutor() const override { return ex_; }
  ConnRoles Roles() noexcept override { return {.handover = this}; }

  // The first bytes no Read has taken yet: the tunnel sends them before it gives.
  std::span<const uint8_t> Unread() const;
  // Hands c over with the limits a relay of it would keep, then waits until the inbound has
  // finished with it (Close). The caller ends c afterwards.
  Task<void> Give(ConnPtr c, RelayLimits limits);

  // The inbound's side: the connection given, or ErrClosed when the tunnel closed this without
  // one (the dial failed, a rule refused).
  struct Given {
    ConnPtr conn;
    RelayLimits limits;
  };
  Task<Result<Given>> Taken();

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> first_;
  size_t read_ = 0;
  Addr remote_;
  task::Executor ex_;
  Given given_;
  bool closed_ = false;
  task::Event ready_;     // given or closed
  task::Event finished_;  // closed
};
using HandoverPtr = std::shared_ptr<Handover>;

// source is the client's address, which the tunnel's records show.
HandoverPtr NewHandover(std::vector<uint8_t> first, Addr source);

// The Handover under c (seen through its wrappers), if any.
HandoverPtr HandoverOf(const ConnPtr& c);

}  // namespace core::common::net

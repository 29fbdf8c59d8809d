// What a connection wrapper may offer so that others can look through it.
//
//   for (ConnPtr c = conn; c; c = UpstreamOf(c)) { ... }   // walks down a chain of wrappers
#pragma once

#include <type_traits>

#include "core/common/net/conn.hpp"

namespace core::common::net {

// A wrapper around another connection.
class WithUpstream {
 public:
  virtual ~WithUpstream() = default;
  // The connection this one wraps.
  virtual ConnPtr Upstream() const = 0;
  // True while reading the upstream directly gives the same bytes as reading this wrapper
  // (nothing buffered, nothing counted), so a relay may bypass it for reads.
  virtual bool ReaderReplaceable() const { return false; }
  // True when writing the upstream directly is the same as writing this wrapper.
  virtual bool WriterReplaceable() const { return false; }
  // Pure again, so that a class mixing this in names its roles (Conn::Roles).
  virtual ConnRoles Roles() noexcept = 0;
};

// A wrapper that changes no byte and only counts what passes through it (the traffic
// statistics). A relay may bypass it as long as it reports the bytes it moved: Read bytes
// that came out of the wrapper's stream, Written bytes that went into it.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void CountRead(size_t n) = 0;
  virtual void CountWritten(size_t n) = 0;
  virtual ConnRoles Roles() noexcept = 0;  // see WithUpstream::Roles
};

// The roles of a connection of type T: what it derives of the interfaces ConnRoles names.
//   ConnRoles Roles() noexcept override { return net::RolesOf(this); }
template <class T>
ConnRoles RolesOf(T* self) noexcept {
  ConnRoles r;
  if constexpr (std::is_base_of_v<TcpConn, T>) r.tcp = self;
  if constexpr (std::is_base_of_v<BufferedConn, T>) r.buffered = self;
  if constexpr (std::is_base_of_v<Handover, T>) r.handover = self;
  if constexpr (std::is_base_of_v<WithUpstream, T>) r.wrapper = self;
  if constexpr (std::is_base_of_v<ByteCounter, T>) r.counter = self;
  if constexpr (std::is_base_of_v<EarlyConn, T>) r.early = self;
  return r;
}

// The base of a wrapper that changes only some operations: everything forwards to the wrapped
// connection until overridden. Interface is Conn or an interface built on it (the core's
// connection with its chain adds its own operations); Held is the wrapped connection's pointer.
template <class Interface, class Held = ConnPtr>
class ConnWrapperOf : public Interface, public WithUpstream {
 public:
  explicit ConnWrapperOf(Held c) : conn_(std::move(c)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Status Close() override { return conn_->Close(); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  ConnPtr Upstream() const override { return conn_; }
  ConnRoles Roles() noexcept override { return RolesOf(this); }

 protected:
  Held conn_;
};
using ConnWrapper = ConnWrapperOf<Conn>;

// A packet connection over what it runs on (Held: a stream or another packet connection):
// closing, the local address, the deadlines and the executor are Held's; reading and writing
// datagrams are the deriving class's own.
template <class Held>
class PacketConnOver : public PacketConn {
 public:
  explicit PacketConnOver(Held h) : held_(std::move(h)) {}

  Status Close() override { return held_->Close(); }
  Addr LocalAddr() const override { return held_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return held_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return held_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return held_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return held_->GetExecutor(); }

 protected:
  Held held_;
};

// The same for packet connections: everything forwards to the wrapped one until overridden.
class PacketConnWrapper : public PacketConn {
 public:
  explicit PacketConnWrapper(PacketConnPtr pc) : pc_(std::move(pc)) {}

  Task<Result<std::pair<size_t, AddrPort>>> ReadFrom(std::span<uint8_t> buf) override { return pc_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    return pc_->WriteTo(buf, to);
  }
  Status Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return pc_->GetExecutor(); }

 protected:
  PacketConnPtr pc_;
};

// A connection that sends its handshake with the first write ("early data").
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  // True until the handshake has gone out.
  virtual bool NeedHandshake() const = 0;
  virtual ConnRoles Roles() noexcept = 0;  // see WithUpstream::Roles
};

// The connection c wraps, or nothing when c is not a wrapper.
ConnPtr UpstreamOf(const ConnPtr& c);

// True when c, or a connection it wraps at any depth, still owes its early-data handshake.
bool NeedHandshake(const ConnPtr& c);

}  // namespace core::common::net

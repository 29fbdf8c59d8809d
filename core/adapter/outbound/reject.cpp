/*
 * Implements an outbound that never touches the network: a dial or a packet listen finishes at
 * once with a wrapper around one of two file-level objects. Those inner objects are shared by
 * REJECT and PASS adapters alike, and the wrapper is what ties a result to one adapter. Closing or
 * setting a deadline on an inner object changes nothing, so one caller cannot disturb another.
 */
#include "core/adapter/outbound/reject.hpp"

namespace core::adapter::outbound {
namespace {

using common::errors::ErrEOF;

// A stream without a peer: every read and write ends the stream at once. Stateless, so one
// instance serves every rejected connection.
class nopConn final : public net::Conn {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(ErrEOF); }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override { co_return Fail(ErrEOF); }
  Status Close() override { return {}; }
  Status CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  common::task::Executor GetExecutor() const override { return common::task::DefaultExecutor(); }
};

// A packet connection that swallows what is written and has nothing to read.
class nopPacketConn final : public net::PacketConn {
 public:
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t>) override { co_return Fail(ErrEOF); }
  // Reporting the full length makes the drop look like a completed send: 100 bytes in gives 100
  // back, with nothing sent.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort&) override { co_return buf.size(); }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {"udp", net::AddrPort{net::IPv4::any(), 0}, {}}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  common::task::Executor GetExecutor() const override { return common::task::DefaultExecutor(); }
};

// Const pointers, so a dial cannot move the object out and leave the next dial with null.
const std::shared_ptr<nopConn> sharedNopConn = std::make_shared<nopConn>();
const std::shared_ptr<nopPacketConn> sharedNopPacketConn = std::make_shared<nopPacketConn>();

}  // namespace

// Context, metadata and options go unused, so the outcome does not depend on the destination.
Task<Result<ConnPtr>> Reject::DialContext(Context, MetadataPtr, constant::DialOptions) {
  co_return NewConn(sharedNopConn, *this);
}

Task<Result<PacketConnPtr>> Reject::ListenPacketContext(Context, MetadataPtr, constant::DialOptions) {
  co_return newPacketConn(sharedNopPacketConn, *this);
}

std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(builtinOption("REJECT", AdapterType::Reject)); }
std::shared_ptr<Reject> NewPass() { return std::make_shared<Reject>(builtinOption("PASS", AdapterType::Pass)); }

}  // namespace core::adapter::outbound

/*
 * Wraps a stream or packet connection together with a reference to some owner, and forwards reads
 * and writes to the wrapped one. The owner is held twice over: by the wrapper's ref_ for its
 * lifetime, and by a local copy in each pending operation.
 */
#include "core/common/net/refconn.hpp"

#include "core/common/net/upstream.hpp"

namespace core::common::net {

namespace {

class RefConn final : public ConnWrapper {
 public:
  RefConn(ConnPtr c, std::shared_ptr<void> ref) : ConnWrapper(std::move(c)), ref_(std::move(ref)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The copy lives in the coroutine's frame, so the owner outlasts a suspended read even when
    // the wrapper is destroyed meanwhile.
    auto keep = ref_;
    co_return co_await conn_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto keep = ref_;
    co_return co_await conn_->Write(buf);
  }
  // A relay may bypass it: the owner is kept by the wrapper, which the relay holds.
  bool ReaderReplaceable() const override { return true; }
  // FindSpliceEnd looks past a plain wrapper only when both answers are true; otherwise the relay
  // copies through Read and Write.
  bool WriterReplaceable() const override { return true; }

 private:
  // Holds an owner of any type: a shared_ptr<void> still runs the deleter it was created with.
  std::shared_ptr<void> ref_;
};

class RefPacketConn final : public PacketConnWrapper {
 public:
  RefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref) : PacketConnWrapper(std::move(pc)), ref_(std::move(ref)) {}

  Task<Result<std::pair<size_t, AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    auto keep = ref_;
    co_return co_await pc_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    auto keep = ref_;
    co_return co_await pc_->WriteTo(buf, to);
  }

 private:
  std::shared_ptr<void> ref_;
};

}  // namespace

ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<void> ref) {
  return std::make_shared<RefConn>(std::move(conn), std::move(ref));
}

PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref) {
  return std::make_shared<RefPacketConn>(std::move(pc), std::move(ref));
}

}  // namespace core::common::net

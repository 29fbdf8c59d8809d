// The serving side of a VMess UDP request (a vmess::PacketSession) seen as a packet
// connection, and a handler that hands each session to the test: the peer end of a packet
// pair whose client side is a VMess or XUDP packet connection.
//
//   auto h = std::make_shared<testing_support::SessionCatcher>();
//   ... the server runs with h; the client sends its first datagram ...
//   auto pc = std::make_shared<testing_support::SessionPacketConn>(h->Next());
#pragma once

#include <future>
#include <memory>
#include <mutex>

#include "core/common/net/conn.hpp"
#include "core/common/task/event.hpp"
#include "core/transport/vmess/server.hpp"

namespace testing_support {

class SessionPacketConn final : public core::common::net::PacketConn {
 public:
  using Session = core::transport::vmess::PacketSessionPtr;
  explicit SessionPacketConn(Session s) : s_(std::move(s)) {}

  core::common::task::Task<core::Result<std::pair<size_t, core::common::net::AddrPort>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await s_->ReadPacket(buf);
    if (!r) co_return core::Fail(r.error());
    auto from = r->second.UDPAddr();
    if (!from) co_return core::Fail("datagram to a host name");
    co_return std::pair{r->first, *from};
  }
  // A reply that seems to come from `to`.
  core::common::task::Task<core::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                         const core::common::net::AddrPort& to) override {
    co_return co_await s_->WritePacket(buf, to);
  }
  core::Status Close() override { return s_->Close(); }
  core::common::net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  // A session has no deadlines of its own: the test's peer end waits without them.
  core::Status SetDeadline(core::common::net::Deadline) override { return {}; }
  core::Status SetReadDeadline(core::common::net::Deadline) override { return {}; }
  core::Status SetWriteDeadline(core::common::net::Deadline) override { return {}; }
  core::common::task::Executor GetExecutor() const override { return ex_; }

 private:
  Session s_;
  core::common::task::Executor ex_ = core::common::task::NewStrand();
};

// Hands the first packet session to the test and keeps it open until the test closes it.
// Streams are refused.
class SessionCatcher final : public core::transport::vmess::Handler {
 public:
  core::common::task::Task<core::Status> NewConnection(core::common::task::Context, core::common::net::ConnPtr conn,
                                                       core::common::net::Addr,
                                                       core::transport::socks5::Addr) override {
    (void)conn->Close();
    co_return core::Status{};
  }
  core::common::task::Task<core::Status> NewPacketConnection(core::common::task::Context,
                                                             core::transport::vmess::PacketSessionPtr s,
                                                             core::common::net::Addr) override {
    auto held = std::make_shared<heldSession>(std::move(s));
    {
      std::lock_guard l(mu_);
      if (!handed_) {
        handed_ = true;
        promise_.set_value(held);
      }
    }
    (void)co_await held->closed.Wait();
    co_return core::Status{};
  }
  void NewError(core::common::task::Context, const core::Error&) override {}

  // The session, once the first datagram opened it.
  core::transport::vmess::PacketSessionPtr Next() { return future_.get(); }

 private:
  class heldSession final : public core::transport::vmess::PacketSession {
   public:
    explicit heldSession(core::transport::vmess::PacketSessionPtr s) : s_(std::move(s)) {}
    core::common::task::Task<core::Result<std::pair<size_t, core::transport::socks5::Addr>>> ReadPacket(
        std::span<uint8_t> buf) override {
      return s_->ReadPacket(buf);
    }
    core::common::task::Task<core::Result<size_t>> WritePacket(std::span<const uint8_t> b,
                                                               core::common::net::AddrPort from) override {
      return s_->WritePacket(b, from);
    }
    core::Status Close() override {
      closed.Set();
      return s_->Close();
    }
    core::common::net::Addr LocalAddr() const override { return s_->LocalAddr(); }
    core::common::task::Event closed;

   private:
    core::transport::vmess::PacketSessionPtr s_;
  };

  std::mutex mu_;
  bool handed_ = false;
  std::promise<core::transport::vmess::PacketSessionPtr> promise_;
  std::future<core::transport::vmess::PacketSessionPtr> future_ = promise_.get_future();
};

}  // namespace testing_support

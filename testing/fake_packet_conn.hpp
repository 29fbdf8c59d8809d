// An outbound packet connection for tests that need one only to hold, hand on and close: reads
// end at once with ErrClosed, writes are taken and dropped, and closes are counted.
//
//   auto pc = std::make_shared<testing_support::FakePacketConn>();
//   ...;  EXPECT_EQ(pc->closed, 1);
#pragma once

#include <atomic>
#include <string>

#include "core/common/task/runtime.hpp"
#include "core/constant/adapters.hpp"

namespace testing_support {

class FakePacketConn final : public core::constant::PacketConn {
 public:
  core::common::task::Task<core::Result<std::pair<size_t, core::common::net::AddrPort>>> ReadFrom(
      std::span<uint8_t>) override {
    co_return core::Fail(core::common::errors::ErrClosed);
  }
  core::common::task::Task<core::Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                                         const core::common::net::AddrPort&) override {
    co_return b.size();
  }
  core::Status Close() override {
    closed++;
    return {};
  }
  core::common::net::Addr LocalAddr() const override { return {.network = "udp", .text = "fake"}; }
  core::Status SetDeadline(core::common::net::Deadline) override { return {}; }
  core::Status SetReadDeadline(core::common::net::Deadline) override { return {}; }
  core::Status SetWriteDeadline(core::common::net::Deadline) override { return {}; }
  core::common::task::Executor GetExecutor() const override { return core::common::task::DefaultExecutor(); }
  void AppendToChains(const core::constant::ProxyAdapter&) override {}
  core::constant::Chain Chains() const override { return {}; }
  std::string RemoteDestination() const override { return "fake"; }

  std::atomic<int> closed{0};
};

}  // namespace testing_support

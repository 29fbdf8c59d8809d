// A connection that reports the outcome of its first write: for connections whose failure only
// shows there (early-data handshakes sent with the first bytes).
//
//   if (net::NeedHandshake(c)) c = std::make_shared<FirstWriteCallBackConn>(c, [m](auto err) { count(m, err); });
#pragma once

#include <functional>
#include <optional>

#include "core/common/net/upstream.hpp"
#include "core/constant/adapters.hpp"

namespace core::adapter::outbound {

namespace net = common::net;
namespace task = common::task;
using task::Task;

// Every operation is the wrapped connection's. Writes come from one task at a time.
class FirstWriteCallBackConn final : public net::ConnWrapperOf<constant::Conn, constant::ConnPtr> {
 public:
  // Called once, after the first write, with its error (nothing on success).
  using Callback = std::function<void(const std::optional<Error>&)>;

  FirstWriteCallBackConn(constant::ConnPtr conn, Callback callback)
      : ConnWrapperOf(std::move(conn)), callback_(std::move(callback)) {}

  // Writes through the wrapped connection; the first time, then calls the callback.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // Reads may bypass it; writes may not, or the callback would never run.
  bool ReaderReplaceable() const override { return true; }

 private:
  Callback callback_;
  bool written_ = false;
};

}  // namespace core::adapter::outbound

// A connection that reports the outcome of its first write: for connections whose failure only
// shows there (early-data handshakes sent with the first bytes).
//
//   if (net::NeedHandshake(c)) c = std::make_shared<FirstWriteCallBackConn>(c, [m](auto err) { count(m, err); });
#pragma once

#include <functional>
#include <optional>

#include "core/common/net/upstream.hpp"
#include "core/constant/adapters.hpp"

namespace core::common::callback {

using task::Task;

// Every operation is the wrapped connection's. Writes come from one task at a time.
class FirstWriteCallBackConn final : public constant::Conn, public net::WithUpstream {
 public:
  // Called once, after the first write, with its error (nothing on success).
  using Callback = std::function<void(const std::optional<Error>&)>;

  FirstWriteCallBackConn(constant::ConnPtr conn, Callback callback)
      : conn_(std::move(conn)), callback_(std::move(callback)) {}

  // Writes through the wrapped connection; the first time, then calls the callback.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Status Close() override { return conn_->Close(); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  net::ConnPtr Upstream() const override { return conn_; }
  // Reads may bypass it; writes may not, or the callback would never run.
  bool ReaderReplaceable() const override { return true; }

 private:
  constant::ConnPtr conn_;
  Callback callback_;
  bool written_ = false;
};

}  // namespace core::common::callback

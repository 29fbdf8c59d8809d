// A stream that plays a script: each Read hands out the next scripted chunk (split when the
// caller's buffer is smaller) or fails with the next scripted error, then ErrEOF for ever.
// Writes are recorded. For tests of wrappers that only need a Conn to sit on.
//
//   auto c = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"hel", "lo", ErrTimeout, "!"});
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/common/net/conn.hpp"

namespace testing_support {

class ScriptConn final : public core::common::net::Conn {
 public:
  using Step = std::variant<std::string, core::Error>;
  explicit ScriptConn(std::vector<Step> script);

  core::common::task::Task<core::Result<size_t>> Read(std::span<uint8_t> buf) override;
  core::common::task::Task<core::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  core::Status Close() override;
  core::Status CloseWrite() override;
  core::common::net::Addr LocalAddr() const override { return {"script", std::nullopt, "local"}; }
  core::common::net::Addr RemoteAddr() const override { return {"script", std::nullopt, "remote"}; }
  core::Status SetDeadline(core::common::net::Deadline) override { return {}; }
  core::Status SetReadDeadline(core::common::net::Deadline) override { return {}; }
  core::Status SetWriteDeadline(core::common::net::Deadline) override { return {}; }
  core::common::task::Executor GetExecutor() const override { return ex_; }

  // The sizes of the buffers Read was called with, in order.
  std::vector<size_t> ReadSizes() const;
  std::string Written() const;
  bool Closed() const;
  bool WriteClosed() const;

 private:
  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::vector<size_t> readSizes_;
  std::string written_;
  bool closed_ = false, writeClosed_ = false;
  core::common::task::Executor ex_;
};

}  // namespace testing_support

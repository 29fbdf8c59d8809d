// Version 2's reuse of Snell streams: a pool of at most 10 idle streams, each kept at most
// 15 s, lent out as a PoolConn that carries one request and, when closed, ends its session
// with an empty chunk and goes back to the pool.
//
//   Pool pool(dialNewStream);                 // factory: Context -> Result<SnellPtr>
//   auto c = co_await pool.Get();             // an idle stream, or a new one
//   co_await WriteHeader(**c, host, port, 2);
//   ... relay ...; (*c)->Close();             // half-closed and pooled again
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/common/task/context.hpp"
#include "core/component/pool/pool.hpp"
#include "core/transport/snell/snell.hpp"

namespace core::transport::snell {

using common::task::Context;

inline constexpr size_t kPoolSize = 10;
inline constexpr int64_t kPoolMaxAgeMillis = 15000;

class PoolConn;
using PoolConnPtr = std::shared_ptr<PoolConn>;

class Pool {
 public:
  using Factory = std::function<Task<Result<SnellPtr>>(Context)>;
  explicit Pool(Factory factory);

  // An idle stream not older than the maximum age (older ones are closed), else a new one
  // from the factory under ctx (Get: a context that never ends).
  Task<Result<PoolConnPtr>> Get() const;
  Task<Result<PoolConnPtr>> GetContext(Context ctx) const;
  // Ends the stream's session and keeps it for reuse; a stream whose end marker cannot be
  // written is closed, and so is one that does not fit.
  // A coroutine taking the pool by value: it runs detached, after the lending connection may be gone.
  static Task<void> Put(Pool pool, SnellPtr s);
  // How many streams came back through Put so far (for tests that wait for a return).
  uint64_t Returned() const { return returned_->load(); }

 private:
  component::pool::Pool<SnellPtr> pool_;
  std::shared_ptr<std::atomic<uint64_t>> returned_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// A stream lent out by the pool. Reading skips, once, the end marker of the session before it
// that arrives ahead of the new reply byte; closing hands the stream back to the pool.
class PoolConn final : public net::Conn {
 public:
  PoolConn(SnellPtr s, Pool pool) : s_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> dst) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return s_->Write(buf); }
  // Clears the read deadline and returns the stream to the pool (in the background); once.
  Status Close() override;
  // The write side of a pooled stream ends with Close; nothing to do before it.
  Status CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return s_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  SnellPtr s_;
  Pool pool_;
  std::atomic<bool> closed_{false};
};

}  // namespace core::transport::snell

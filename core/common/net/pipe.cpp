#include "core/common/net/pipe.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/task/waitlist.hpp"

namespace core::common::net {

namespace {

namespace asio = boost::asio;

// Bytes one end has written and the other has not read yet: a ring of fixed capacity, so a
// fast writer waits for a slow reader instead of growing the buffer.
class Ring {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  size_t Size() const { return size_; }
  size_t Room() const { return kCapacity - size_; }
  size_t Push(std::span<const uint8_t> in) {
    if (data_.empty()) data_.resize(kCapacity);
    size_t n = std::min(in.size(), Room());
    if (n == 0) return 0;  // an empty span may carry no pointer at all
    size_t tail = (head_ + size_) % kCapacity;
    size_t first = std::min(n, kCapacity - tail);
    std::memcpy(data_.data() + tail, in.data(), first);
    std::memcpy(data_.data(), in.data() + first, n - first);
    size_ += n;
    return n;
  }
  size_t Pop(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    size_t first = std::min(n, kCapacity - head_);
    std::memcpy(out.data(), data_.data() + head_, first);
    std::memcpy(out.data() + first, data_.data(), n - first);
    head_ = (head_ + n) % kCapacity;
    size_ -= n;
    return n;
  }
  void Clear() {
    head_ = size_ = 0;
    std::vector<uint8_t>().swap(data_);
  }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Both ends' state under one lock. Every change wakes every parked operation of the pipe,
// which then re-checks its own condition: there are at most a few of them.
struct PipeCore {
  task::WaitList changed;
  struct Side {
    Ring out;               // written by this side, read by the other
    bool outEnded = false;  // this side closed or half-closed: the other reads EOF after `out`
    bool closed = false;    // this side closed
    Deadline readDeadline{};
    Deadline writeDeadline{};
  };
  Side side[2];
};

bool expired(Deadline d) { return d != Deadline{} && d <= std::chrono::steady_clock::now(); }
std::optional<task::TimePoint> parkLimit(Deadline d) {
  if (d == Deadline{}) return std::nullopt;
  return d;
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeCore> core, int me) : core_(std::move(core)), me_(me), ex_(task::NewStrand()) {}
  ~PipeEnd() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto core = core_;  // the pipe outlives its pending operation
    auto cs = co_await asio::this_coro::cancellation_state;
    std::unique_lock lk(core->changed.Mutex());
    for (;;) {
      auto& self = core->side[me_];
      auto& peer = core->side[1 - me_];
      if (self.closed) co_return Fail(errors::ErrClosed);
      if (expired(self.readDeadline)) co_return Fail(errors::ErrTimeout);
      if (peer.out.Size() > 0) {
        size_t n = peer.out.Pop(buf);
        core->changed.WakeAll();  // a writer may wait for room
        co_return n;
      }
      if (peer.outEnded) co_return Fail(errors::ErrEOF);
      if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
      // Unlocks while parked; the deadline is re-read after every wake-up.
      auto [ec] = co_await core->changed.Wait(lk, parkLimit(self.readDeadline), asio::as_tuple(asio::use_awaitable));
      lk.lock();
      if (ec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
    }
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto core = core_;
    auto cs = co_await asio::this_coro::cancellation_state;
    std::unique_lock lk(core->changed.Mutex());
    size_t done = 0;
    for (;;) {
      auto& self = core->side[me_];
      auto& peer = core->side[1 - me_];
      if (self.closed || self.outEnded || peer.closed) co_return Fail(errors::ErrClosed);
      if (expired(self.writeDeadline)) co_return Fail(errors::ErrTimeout);
      if (self.out.Room() > 0) {
        done += self.out.Push(buf.subspan(done));
        core->changed.WakeAll();  // the reader may wait for data
      }
      if (done == buf.size()) co_return done;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
      auto [ec] = co_await core->changed.Wait(lk, parkLimit(self.writeDeadline), asio::as_tuple(asio::use_awaitable));
      lk.lock();
      if (ec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
    }
  }

  Status Close() override {
    std::lock_guard l(core_->changed.Mutex());
    auto& self = core_->side[me_];
    if (self.closed) return {};
    self.closed = true;
    self.outEnded = true;              // the peer drains what we wrote, then reads EOF
    core_->side[1 - me_].out.Clear();  // nobody will read what the peer wrote to us
    core_->changed.WakeAll();
    return {};
  }

  Status CloseWrite() override {
    return update([](PipeCore::Side& s) { s.outEnded = true; });
  }

  Addr LocalAddr() const override { return Addr{"pipe", std::nullopt, "pipe"}; }
  Addr RemoteAddr() const override { return Addr{"pipe", std::nullopt, "pipe"}; }

  Status SetDeadline(Deadline t) override {
    return update([t](PipeCore::Side& s) { s.readDeadline = s.writeDeadline = t; });
  }
  Status SetReadDeadline(Deadline t) override {
    return update([t](PipeCore::Side& s) { s.readDeadline = t; });
  }
  Status SetWriteDeadline(Deadline t) override {
    return update([t](PipeCore::Side& s) { s.writeDeadline = t; });
  }
  task::Executor GetExecutor() const override { return ex_; }

 private:
  // Changes this side's state and lets every parked operation look again.
  template <class F>
  Status update(F change) {
    std::lock_guard l(core_->changed.Mutex());
    auto& self = core_->side[me_];
    if (self.closed) return Fail(errors::ErrClosed);
    change(self);
    core_->changed.WakeAll();
    return {};
  }

  std::shared_ptr<PipeCore> core_;
  int me_;
  task::Executor ex_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe() {
  auto core = std::make_shared<PipeCore>();
  return {std::make_shared<PipeEnd>(core, 0), std::make_shared<PipeEnd>(core, 1)};
}

}  // namespace core::common::net

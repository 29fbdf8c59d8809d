// A fan-out that never makes anybody wait: one OS thread takes items from a bounded source queue
// (`Source`) and copies each into the bounded queue (200 items) of every subscriber. Senders,
// the fan-out and drainers only ever take short locks; a full source queue or a full subscriber
// queue loses the item and counts it, and the subscriber is told how many it lost (the notice
// item the observable makes for it) before the next item it receives.
//
//   auto src = std::make_shared<Source<Event>>();
//   auto obs = NewObservable(src);
//   auto sub = obs->Subscribe().value();
//   src->Send(ev);                                 // queues ev and returns at once
//   while (auto ev = sub.Next()) write(*ev);       // OS thread; ends after UnSubscribe
//   auto ev = co_await sub.Receive();              // coroutine; ErrClosed after UnSubscribe
//
// Items reach every subscriber in the order the senders queued them (one lock orders them).
// Subscribe and UnSubscribe wait at most for the delivery of one batch, which itself never
// waits, so no caller can be held up by a subscriber that stopped draining.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::observable {

inline constexpr size_t kSubscriberCapacity = 200;
// Items the source holds for the fan-out; a burst larger than this, faster than the fan-out
// copies, loses the surplus.
inline constexpr size_t kSourceCapacity = 16384;

// "observable is closed": Subscribe after the source ended.
extern const errors::Error ErrObservableClosed;

namespace detail {
bool InIoThread();
}  // namespace detail

// The bounded multi-producer queue the fan-out reads. Send never waits.
template <class T>
class Source {
 public:
  explicit Source(size_t capacity = kSourceCapacity) : capacity_(capacity) { items_.reserve(capacity_); }

  // Queues v; false (v lost, and counted) when the queue is full or closed. `echo` marks items
  // the observable's echo hook sees on the fan-out thread.
  bool Send(T v, bool echo = false) {
    std::unique_lock l(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      ++lost_;
      return false;
    }
    items_.push_back(Entry{std::move(v), echo, sent_++});
    const bool wake = sleeping_;
    sleeping_ = false;
    l.unlock();
    if (wake) ready_.notify_one();
    return true;
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Items accepted so far.
  uint64_t Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

  struct Entry {
    T value;
    bool echo;
    uint64_t seq;  // its place among the accepted items, from 0
  };
  // The fan-out's side: waits for items, then moves every queued one into out (emptied first)
  // and returns how many were lost since the last take; nothing once closed and drained.
  std::optional<uint64_t> TakeAll(std::vector<Entry>& out) {
    out.clear();
    std::unique_lock l(mu_);
    while (items_.empty() && !closed_) {
      sleeping_ = true;
      ready_.wait(l);
    }
    if (items_.empty() && lost_ == 0) return std::nullopt;
    out.swap(items_);
    items_.reserve(capacity_);
    return std::exchange(lost_, 0);
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Entry> items_;
  uint64_t lost_ = 0;
  uint64_t sent_ = 0;
  bool sleeping_ = false;  // the fan-out waits on ready_
  bool closed_ = false;
};

namespace detail {

// One subscriber's bounded queue, shared by the fan-out and its Subscription.
template <class T>
class Queue {
 public:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  using Notice = std::function<T(uint64_t lost)>;

  // Takes the items with a sequence number of at least from (those sent after it subscribed).
  Queue(const void* owner, Notice notice, uint64_t from) : owner_(owner), notice_(std::move(notice)), from_(from) {}

  const void* owner() const { return owner_; }

  // Queues what fits of items, then counts `lostBefore` more lost ones (losses the source had
  // after these items). Never waits.
  template <class It>
  void Emit(It first, It last, uint64_t lostAfter) {
    std::unique_lock l(mu_);
    if (closed_) return;
    const size_t before = items_.size();
    for (; first != last; ++first) {
      if (first->seq >= from_) push(first->value);
    }
    lost_ += lostAfter;
    if (items_.size() == before) return;
    const bool wake = waiting_ > 0;
    Signal* sig = signal_.get();
    l.unlock();
    if (wake) ready_.notify_all();
    if (sig) sig->try_send(boost::system::error_code{});
  }

  void Close() {
    std::unique_lock l(mu_);
    if (closed_) return;
    closed_ = true;
    Signal* sig = signal_.get();
    l.unlock();
    ready_.notify_all();
    if (sig) sig->try_send(boost::system::error_code{});
  }

  std::optional<T> Next() {
    if (InIoThread()) {
      std::fprintf(stderr, "Subscription::Next called from an io thread; drain with Receive there\n");
      std::abort();
    }
    std::unique_lock l(mu_);
    ++waiting_;
    ready_.wait(l, [&] { return closed_ || !items_.empty() || lost_ > 0; });
    --waiting_;
    return popLocked();
  }

  // A static coroutine so that the frame owns the queue from the moment it is made.
  static task::Task<Result<T>> Receive(std::shared_ptr<Queue> self) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      Signal* sig = nullptr;
      {
        std::unique_lock l(self->mu_);
        if (!self->items_.empty() || self->lost_ > 0 || self->closed_) {
          auto v = self->popLocked();
          if (!v) co_return errors::Fail(errors::ErrClosed);
          co_return std::move(*v);
        }
        if (!self->signal_) self->signal_ = std::make_unique<Signal>(ex, 1);
        sig = self->signal_.get();
      }
      boost::system::error_code ec;
      co_await sig->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) co_return errors::Fail(errors::ErrCanceled);
    }
  }

 private:
  // With mu_ held. Losses counted while the queue was full are told before the next item.
  void push(const T& v) {
    if (lost_ > 0 && notice_ && items_.size() < kSubscriberCapacity) {
      items_.push_back(notice_(std::exchange(lost_, 0)));
    }
    if (items_.size() >= kSubscriberCapacity) {
      ++lost_;
      return;
    }
    items_.push_back(v);
  }

  // With mu_ held: the next item, or the notice of losses once the queue ran dry; nothing when
  // closed and drained.
  std::optional<T> popLocked() {
    if (!items_.empty()) {
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      return v;
    }
    if (lost_ > 0 && notice_) return notice_(std::exchange(lost_, 0));
    lost_ = 0;
    return std::nullopt;
  }

  const void* const owner_;
  const Notice notice_;
  const uint64_t from_;
  std::mutex mu_;
  std::condition_variable ready_;  // an item or the close arrived
  std::deque<T> items_;
  uint64_t lost_ = 0;  // items lost since the last one queued or told
  int waiting_ = 0;    // threads in Next
  bool closed_ = false;
  std::unique_ptr<Signal> signal_;  // wakes a coroutine parked in Receive
};

}  // namespace detail

// The receiving end of a subscriber's queue. Copies refer to the same queue.
template <class T>
class Subscription {
 public:
  Subscription() = default;

  // Blocks the calling OS thread until an item arrives; nothing once the queue is closed and
  // drained. Never call it on an io thread (it aborts): use Receive there.
  std::optional<T> Next() const { return q_->Next(); }
  // Waits without blocking a thread; ErrClosed once closed and drained, ErrCanceled when the
  // wait is cancelled.
  task::Task<Result<T>> Receive() const { return detail::Queue<T>::Receive(q_); }

  explicit operator bool() const { return q_ != nullptr; }
  friend bool operator==(const Subscription& a, const Subscription& b) { return a.q_ == b.q_; }

 private:
  template <class>
  friend class Observable;
  explicit Subscription(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::Queue<T>> q_;
};

template <class T>
struct ObservableOptions {
  // Runs on the fan-out thread for each item sent with echo, in order (the log prints there).
  std::function<void(const T&)> echo;
  // Runs on the fan-out thread after each batch (the log flushes its output there).
  std::function<void()> batchDone;
  // The item that tells a subscriber (and the echo hook) how many items it lost.
  std::function<T(uint64_t lost)> lostNotice;
};

template <class T>
class Observable {
 public:
  explicit Observable(std::shared_ptr<Source<T>> source, ObservableOptions<T> opts = {})
      : source_(std::move(source)), opts_(std::move(opts)), thread_([this] { run(); }) {}
  // Closes the source and waits for the fan-out thread to end.
  ~Observable() {
    source_->Close();
    thread_.join();
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  Result<Subscription<T>> Subscribe() {
    // Whatever was sent before this call is not this subscriber's, even if the fan-out has not
    // delivered it yet.
    auto q = std::make_shared<detail::Queue<T>>(this, opts_.lostNotice, source_->Sent());
    std::lock_guard l(mux_);
    if (done_) return errors::Fail(ErrObservableClosed);
    listener_.emplace(q.get(), q);
    count_.store(listener_.size(), std::memory_order_relaxed);
    return Subscription<T>(q);
  }

  // Removes and closes the subscription; one that is not registered here is ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub.q_ || sub.q_->owner() != this) return;
    sub.q_->Close();
    std::lock_guard l(mux_);
    listener_.erase(sub.q_.get());
    count_.store(listener_.size(), std::memory_order_relaxed);
  }

  // How many subscribers there are (a hint: it may change at once).
  size_t Subscribers() const { return count_.load(std::memory_order_relaxed); }

  // Blocks the calling thread (never an io thread) until every item the source accepted before
  // the call has been echoed and delivered, or until limit passes; false then. True at once on
  // the fan-out thread itself, which cannot wait for itself.
  bool Flush(std::chrono::milliseconds limit) {
    if (std::this_thread::get_id() == thread_.get_id()) return true;
    const uint64_t want = source_->Sent();
    std::unique_lock l(flushMu_);
    return flushed_.wait_for(l, limit, [&] { return processed_ >= want; });
  }

 private:
  void run() {
    std::vector<typename Source<T>::Entry> batch;
    while (auto lost = source_->TakeAll(batch)) {
      for (const auto& e : batch) {
        if (e.echo && opts_.echo) opts_.echo(e.value);
      }
      if (*lost > 0 && opts_.echo && opts_.lostNotice) opts_.echo(opts_.lostNotice(*lost));
      if (opts_.batchDone) opts_.batchDone();
      {
        std::lock_guard l(mux_);
        for (const auto& entry : listener_) entry.second->Emit(batch.begin(), batch.end(), *lost);
      }
      {
        std::lock_guard l(flushMu_);
        processed_ += batch.size();
      }
      flushed_.notify_all();
    }
    std::lock_guard l(mux_);
    done_ = true;
    for (const auto& entry : listener_) entry.second->Close();
  }

  std::shared_ptr<Source<T>> source_;
  const ObservableOptions<T> opts_;
  std::unordered_map<const detail::Queue<T>*, std::shared_ptr<detail::Queue<T>>> listener_;
  std::mutex mux_;  // guards listener_ and done_; held while one batch is copied to the queues
  std::atomic<size_t> count_{0};
  bool done_ = false;
  std::mutex flushMu_;
  std::condition_variable flushed_;
  uint64_t processed_ = 0;  // guarded by flushMu_
  std::thread thread_;      // last: starts once the fields above exist
};

// Creates the observable and starts its fan-out thread.
template <class T>
std::unique_ptr<Observable<T>> NewObservable(std::shared_ptr<Source<T>> source, ObservableOptions<T> opts = {}) {
  return std::make_unique<Observable<T>>(std::move(source), std::move(opts));
}

}  // namespace core::common::observable

// A fan-out: one OS thread takes items from a source queue without capacity (`Handoff`) and
// copies each into the bounded queue (200 items) of every subscriber, waiting while a queue is
// full. Subscribers drain their `Subscription` either from an OS thread of their own with the
// blocking Next(), or from a coroutine with the awaitable Receive().
//
//   auto src = std::make_shared<Handoff<Event>>();
//   auto obs = NewObservable(src);
//   auto sub = obs->Subscribe().value();
//   src->Send(ev);                                 // returns once the fan-out has taken ev
//   while (auto ev = sub.Next()) write(*ev);       // OS thread; ends after UnSubscribe
//   auto ev = co_await sub.Receive();              // coroutine; ErrClosed after UnSubscribe
//
// Why this cannot deadlock. Threads wait on a fan-out in three places: a Send waits until the
// fan-out has taken its item, Subscribe and UnSubscribe wait for the lock the fan-out holds
// while it delivers one item, and the fan-out waits for room in a full subscriber queue. The
// first two mark their thread with a WaitGuard for as long as they wait. The fan-out waits for room only while
// the subscriber's drainer can still run:
//   - the drainer is the thread that last ran the subscriber's code (the thread that
//     subscribed, or the one on which Next()/Receive() last returned), or, while a coroutine
//     is parked in Receive() on the io pool, the io pool as a whole;
//   - a drainer thread can run while it is not inside a WaitGuard; the io pool can run while
//     at least one of its threads is not inside a WaitGuard.
// When the drainer cannot run, the fan-out puts the item into the queue past its bound and
// goes on; every entry into a WaitGuard wakes the fan-outs that wait for room so that they
// re-check. So a wait for room always has a runnable drainer at its end, and a drainer that
// keeps draining frees it. What remains is each subscriber's own duty: drain continuously
// until UnSubscribe has returned, and never block the drain on anything but the subscription.
// UnSubscribe closes the queue before it takes the lock, so it frees a fan-out stuck on a
// subscriber that stopped draining. Code that runs on a fan-out thread (the item's copy) must
// not Send to the same Handoff; IsFanOutThread() lets callers detect that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::observable {

inline constexpr size_t kSubscriberCapacity = 200;

// "observable is closed": Subscribe after the source ended.
extern const errors::Error ErrObservableClosed;

namespace detail {

// Per-thread record of how many fan-out waits the thread is in.
struct ThreadState {
  std::atomic<int> waits{0};
  bool io = false;  // one of the io pool's threads
};
std::shared_ptr<ThreadState> CurrentThread();
// True while at least one io-pool thread is outside every fan-out wait.
bool PoolCanRun();
bool InIoThread();

// A fan-out waiting for room; woken whenever a thread starts waiting on a fan-out.
struct Waker {
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};
void AddWaiter(std::shared_ptr<Waker> w);
void RemoveWaiter(const Waker* w);

const void*& CurrentFanOut();

// Spins for a few microseconds until done() holds; false when it still does not.
template <class F>
bool SpinUntil(F&& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return done();
}

}  // namespace detail

// Marks the calling thread as waiting on a fan-out for the guard's lifetime.
class WaitGuard {
 public:
  WaitGuard();
  ~WaitGuard();
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;

 private:
  std::shared_ptr<detail::ThreadState> self_;
};

// A queue without capacity: Send returns only once the receiver has taken the item and
// released its sender, so items leave in the order the senders handed them over. Both sides
// spin briefly before they sleep, so a hand-off between two awake threads costs no
// scheduler round trip.
template <class T>
class Handoff {
 public:
  // Waits until the item is taken and released; false (item dropped) once closed.
  bool Send(T v) {
    WaitGuard waiting;
    std::unique_lock l(mu_);
    slotFree_.wait(l, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_.emplace(std::move(v));
    full_.store(true);
    uint64_t mine = ++put_;
    l.unlock();
    itemReady_.notify_one();
    if (detail::SpinUntil([&] { return released_.load() >= mine; })) return true;
    l.lock();
    releasedCv_.wait(l, [&] { return released_.load() >= mine || closed_; });
    return true;
  }
  // Waits for an item; nothing once closed and empty. Its sender keeps waiting until
  // Release, so that the receiver can first get ready for it (the fan-out takes its lock).
  std::optional<T> Take() {
    detail::SpinUntil([&] { return full_.load(); });
    std::unique_lock l(mu_);
    itemReady_.wait(l, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    full_.store(false);
    l.unlock();
    slotFree_.notify_one();
    return v;
  }
  // Lets the sender of the item last taken return.
  void Release() {
    released_.fetch_add(1);
    { std::lock_guard l(mu_); }
    releasedCv_.notify_all();  // at most the released sender and the one now in the slot
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    slotFree_.notify_all();
    itemReady_.notify_all();
    releasedCv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable slotFree_;
  std::condition_variable itemReady_;
  std::condition_variable releasedCv_;
  std::optional<T> slot_;
  std::atomic<bool> full_{false};
  uint64_t put_ = 0;
  std::atomic<uint64_t> released_{0};
  bool closed_ = false;
};

namespace detail {

// One subscriber's bounded queue, shared by its Subscriber (the fan-out side) and its
// Subscription (the draining side).
template <class T>
class Queue final : public Waker, public std::enable_shared_from_this<Queue<T>> {
 public:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Queue(const void* owner) : owner_(owner), drainer_(CurrentThread()) {}

  const void* owner() const { return owner_; }

  void Emit(const T& v) {
    std::unique_lock l(mu_);
    if (closed_) return;
    if (items_.size() >= kSubscriberCapacity) {
      AddWaiter(this->shared_from_this());
      while (!closed_ && items_.size() >= kSubscriberCapacity && drainerCanRun()) room_.wait(l);
      l.unlock();
      RemoveWaiter(this);
      l.lock();
      if (closed_) return;
    }
    items_.push_back(v);
    Signal* sig = signal_.get();
    l.unlock();
    ready_.notify_all();
    if (sig) sig->try_send(boost::system::error_code{});
  }

  void Close() {
    std::unique_lock l(mu_);
    if (closed_) return;
    closed_ = true;
    Signal* sig = signal_.get();
    l.unlock();
    ready_.notify_all();
    room_.notify_all();
    if (sig) sig->try_send(boost::system::error_code{});
  }

  std::optional<T> Next() {
    if (InIoThread()) {
      std::fprintf(stderr, "Subscription::Next called from an io thread; drain with Receive there\n");
      std::abort();
    }
    std::unique_lock l(mu_);
    drainer_ = CurrentThread();
    ready_.wait(l, [&] { return closed_ || !items_.empty(); });
    return popLocked(l);
  }

  // A static coroutine so that the frame owns the queue from the moment it is made.
  static task::Task<Result<T>> Receive(std::shared_ptr<Queue> self) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      Signal* sig = nullptr;
      {
        std::unique_lock l(self->mu_);
        if (!self->items_.empty() || self->closed_) {
          self->drainer_ = CurrentThread();
          auto v = self->popLocked(l);
          if (!v) co_return errors::Fail(errors::ErrClosed);
          co_return std::move(*v);
        }
        // Parked: on the io pool any of its threads may resume us.
        self->drainer_ = InIoThread() ? nullptr : CurrentThread();
        if (!self->signal_) self->signal_ = std::make_unique<Signal>(ex, 1);
        sig = self->signal_.get();
      }
      boost::system::error_code ec;
      co_await sig->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) co_return errors::Fail(errors::ErrCanceled);
    }
  }

  void Wake() override {
    { std::lock_guard l(mu_); }
    room_.notify_all();
  }

 private:
  // Pops one item (nothing when closed and empty), unlocks, and lets a waiting fan-out go on.
  std::optional<T> popLocked(std::unique_lock<std::mutex>& l) {
    std::optional<T> v;
    if (!items_.empty()) {
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    l.unlock();
    if (v) room_.notify_all();
    return v;
  }

  bool drainerCanRun() const { return drainer_ ? drainer_->waits.load() == 0 : PoolCanRun(); }

  const void* const owner_;
  std::mutex mu_;
  std::condition_variable ready_;  // an item or the close arrived
  std::condition_variable room_;   // an item left, the queue closed, or a drainer may be stuck
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<ThreadState> drainer_;  // null: the io pool
  std::unique_ptr<Signal> signal_;        // wakes a coroutine parked in Receive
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
  template <class>
  friend class Subscriber;
  explicit Subscription(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::Queue<T>> q_;
};

// The fan-out side of one subscription.
template <class T>
class Subscriber {
 public:
  explicit Subscriber(std::shared_ptr<detail::Queue<T>> q) : buffer_(std::move(q)) {}
  // Queues the item, waiting while the queue is full (see the header comment).
  void Emit(const T& item) const { buffer_->Emit(item); }
  Subscription<T> Out() const { return Subscription<T>(buffer_); }
  // Closes the queue; only the first call does anything.
  void Close() const { buffer_->Close(); }

 private:
  std::shared_ptr<detail::Queue<T>> buffer_;
};

template <class T>
class Observable {
 public:
  explicit Observable(std::shared_ptr<Handoff<T>> iterable)
      : iterable_(std::move(iterable)), thread_([this] { run(); }) {}
  // Closes the source and waits for the fan-out thread to end (after a delivery in progress,
  // which may wait on a full queue until it is drained or unsubscribed).
  ~Observable() {
    iterable_->Close();
    thread_.join();
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  Result<Subscription<T>> Subscribe() {
    auto q = std::make_shared<detail::Queue<T>>(this);
    WaitGuard waiting;
    std::lock_guard l(mux_);
    if (done_) return errors::Fail(ErrObservableClosed);
    Subscriber<T> s(q);
    listener_.emplace(q.get(), s);
    return s.Out();
  }

  // Removes and closes the subscription; one that is not registered here is ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub.q_ || sub.q_->owner() != this) return;
    sub.q_->Close();  // first, so that a delivery waiting on this queue lets go of the lock
    WaitGuard waiting;
    std::lock_guard l(mux_);
    listener_.erase(sub.q_.get());
  }

  // True on this observable's fan-out thread.
  bool IsFanOutThread() const { return detail::CurrentFanOut() == this; }

 private:
  void run() {
    detail::CurrentFanOut() = this;
    while (auto item = iterable_->Take()) {
      std::lock_guard l(mux_);
      // Released under the lock: whoever subscribes after the sender returned registers
      // after this delivery and does not receive the item.
      iterable_->Release();
      for (const auto& entry : listener_) entry.second.Emit(*item);
    }
    std::lock_guard l(mux_);
    done_ = true;
    for (const auto& entry : listener_) entry.second.Close();
  }

  std::shared_ptr<Handoff<T>> iterable_;
  std::unordered_map<const detail::Queue<T>*, Subscriber<T>> listener_;
  std::mutex mux_;  // guards listener_ and done_; held for the whole delivery of one item
  bool done_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

// Creates the observable and starts its fan-out thread.
template <class T>
std::unique_ptr<Observable<T>> NewObservable(std::shared_ptr<Handoff<T>> iterable) {
  return std::make_unique<Observable<T>>(std::move(iterable));
}

}  // namespace core::common::observable

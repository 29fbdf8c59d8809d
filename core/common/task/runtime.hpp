// The core's executors and tasks. Every task is a C++20 coroutine on a pool of io threads,
// each running an io_context of its own; every connection's coroutines run on a strand of
// their own, on one thread.
//
//   task::Spawn(task::NewStrand(), serve(conn), "http session");
//   int v = task::RunSync(compute());           // only from a thread outside the pool
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace core::common::task {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
// An executor that runs one handler at a time: an io thread's own context (each is run by one
// thread), or an Asio strand. What a connection's tasks run on.
using Strand = Executor;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The pool: hardware_concurrency() threads, at least 2, started on first use.
class Runtime {
 public:
  static Runtime& Get();
  // The calling io thread's own executor; from outside the pool, the next one in turn.
  Executor GetExecutor();
  // The next thread's executor in turn, wherever the caller runs: spreads new work.
  Executor NextExecutor();
  // True when the calling thread is one of the pool's threads.
  bool InIoThread() const;
  size_t Threads() const;
  // The executor of io thread i (i < Threads()): for work that each thread must do itself.
  Executor ThreadExecutor(size_t i);
  // Binds io thread i to CPU i, so that work the kernel hands out by CPU (a listener group deals
  // each connection to the member of the CPU it arrives on) is served on the CPU it arrived
  // on, with no other CPU woken for it. Done only where the pool has one thread per CPU the
  // process may use and may use all of them (MayBindThreads); true when done. Each thread binds
  // itself as it next runs.
  bool PinThreadsToCpus();
  // True once PinThreadsToCpus has been done: thread i serves CPU i.
  bool ThreadsPinned() const;
  // Stops the pool: handlers in progress finish, queued ones never run. Called at exit.
  void StopAndJoin();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  Runtime();
  struct Impl;
  Impl* impl_;
};

// Held by a relay direction while it carries bulk traffic, for the io thread it runs on. While
// any is held there, a pinned thread may run on every CPU, so that the scheduler can move it off
// a CPU it shares with the busy programs at the ends of the connection (a local client, the
// next hop: each hop's connection arrives on the CPU of the one before); when the last is given
// back, and none is taken again for a moment, the thread is bound to its CPU again. A system
// call per change; nothing at all where threads are not pinned or outside the pool.
class BulkHold {
 public:
  BulkHold() = default;
  BulkHold(const BulkHold&) = delete;
  BulkHold& operator=(const BulkHold&) = delete;
  ~BulkHold() { Release(); }
  // Takes the hold for the calling thread, once.
  void Take();
  // Gives it back, on the thread it was taken for (posted there when called elsewhere).
  void Release();
  bool Held() const { return thread_ != nullptr; }

 private:
  void* thread_ = nullptr;
};

// Work that belongs to the caller (its timers, its helpers) stays on the caller's io thread.
Executor DefaultExecutor();
// A serial executor for new, independent work (an accepted connection, a worker): the next io
// thread in turn. A connection's later tasks should run on its own executor instead.
Strand NewStrand();

// True for an executor that runs one handler at a time (an io thread's context, a strand).
bool IsSerial(const Executor& ex);

// The serial executor a new connection runs on: ex itself when it is serial, so that a session
// and the connections it opens share one thread; otherwise the next io thread.
Strand StrandFor(const Executor& ex);
// The same for the executor of the calling task.
Task<Strand> CurrentStrand();

// Reports an exception that escaped a detached task. The core log installs its handler at
// start; before that the text goes to standard error. The process never ends because of it.
using PanicHandler = void (*)(std::string_view task, std::string_view what);
void SetPanicHandler(PanicHandler h);

// Starts a detached task on ex (a new strand when ex is omitted).
void Spawn(Executor ex, Task<void> t, std::string_view name = {});
void Spawn(Task<void> t, std::string_view name = {});

// The executor of a small pool kept apart from the io threads, for work that blocks (file
// reads, parsing a large file): an io thread never waits on it.
Executor BlockingExecutor();

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result.
//
//   auto bytes = co_await task::RunBlocking([path] { return readFile(path); });
template <class F>
auto RunBlocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto work = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  co_return co_await asio::co_spawn(BlockingExecutor(), std::move(work), asio::use_awaitable);
}

// A completion handler that owns a cancellation signal and reports its slot as the handler's.
// A task spawned with one gets a cancellation state of its own, whose slot WithContext forwards
// to the operation it bounds. Nothing emits the signal: the task is never cancelled as a whole.
template <class Handler>
class WithOwnSignal {
 public:
  explicit WithOwnSignal(Handler h) : signal_(std::make_unique<asio::cancellation_signal>()), h_(std::move(h)) {}
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return signal_->slot(); }
  template <class... A>
  void operator()(A&&... a) {
    std::move(h_)(std::forward<A>(a)...);
  }

 private:
  std::unique_ptr<asio::cancellation_signal> signal_;
  Handler h_;
};

// Runs t on the pool and blocks the calling thread until it finishes. Never call it from an
// io thread (it would deadlock the pool); it aborts with a message if you do.
template <class T>
T RunSync(Task<T> t, Executor ex = {}) {
  void checkNotIoThread();
  checkNotIoThread();
  if (!ex) ex = NewStrand();
  // Lives until the task has ended: it gives the task its cancellation state (see WithOwnSignal).
  asio::cancellation_signal signal;
  std::future<T> f = asio::co_spawn(ex, std::move(t), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  return f.get();
}

}  // namespace core::common::task

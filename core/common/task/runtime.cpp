#include "core/common/task/runtime.hpp"

#include "core/common/task/affinity.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

namespace core::common::task {

namespace {
thread_local bool tIoThread = false;

void stderrPanic(std::string_view task, std::string_view what) {
  std::fprintf(stderr, "task %.*s ended by an exception: %.*s\n", static_cast<int>(task.size()), task.data(),
               static_cast<int>(what.size()), what.data());
}
std::atomic<PanicHandler> gPanic{&stderrPanic};
}  // namespace

namespace {
// One io_context per thread, each run by its thread alone: the thread that waits for a
// socket's readiness also runs the handlers it wakes, so a connection's work stays on one
// thread from the kernel's event to the next system call, with no hand-off to another
// thread and no idle thread woken for it. New strands are dealt out over the contexts in
// turn, which spreads connections over the threads.
struct IoThread {
  asio::io_context io{1};  // run by one thread: what its handlers post skips the shared queue
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Touched by the thread itself only. cpus is the pool's size once the thread is pinned to CPU
  // index, 0 while it is not; bulk counts the BulkHolds taken on it; released tells that it may
  // run anywhere for now, and rebind is due to pin it again when no hold has come back.
  size_t index = 0;
  size_t cpus = 0;
  int bulk = 0;
  bool released = false;
  std::optional<asio::steady_timer> rebind;
};

// The calling thread's own context when it is an io thread.
thread_local IoThread* tOwn = nullptr;
}  // namespace

struct Runtime::Impl {
  std::vector<std::unique_ptr<IoThread>> ios;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
  std::atomic<bool> pinned{false};

  Executor nextExecutor() { return ios[next.fetch_add(1, std::memory_order_relaxed) % ios.size()]->io.get_executor(); }
};

Runtime::Runtime() : impl_(new Impl) {
  size_t n = std::max<size_t>(2, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    impl_->ios.push_back(std::make_unique<IoThread>());
    impl_->ios.back()->index = i;
  }
  for (size_t i = 0; i < n; ++i) {
    impl_->threads.emplace_back([own = impl_->ios[i].get()] {
      tIoThread = true;
      tOwn = own;
      for (;;) {
        try {
          own->io.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw outside any task: report it and keep the thread serving.
          gPanic.load()("io handler", e.what());
        } catch (...) {
          gPanic.load()("io handler", "unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  for (auto& t : impl_->ios) t->guard.reset();
  StopAndJoin();
  delete impl_;
}

namespace {
Runtime* gRuntime = nullptr;

// At exit the pool stops before the objects built ahead of it are torn down, so no detached
// task runs on an io thread while static destructors free what it uses. Handlers in progress
// finish; queued ones never run. A thread that calls exit itself is not joined.
void stopAtExit() {
  if (gRuntime) gRuntime->StopAndJoin();
}
}  // namespace

void Runtime::StopAndJoin() {
  for (auto& t : impl_->ios) t->io.stop();
  for (auto& t : impl_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Runtime& Runtime::Get() {
  // Never destroyed (the pool is stopped at exit instead): the io_context must outlive every
  // coroutine frame still parked in it.
  static Runtime* rt = [] {
    // A splice into a socket whose peer has gone raises SIGPIPE (there is no MSG_NOSIGNAL for
    // it): the process takes the EPIPE instead, as every write already does.
    ::signal(SIGPIPE, SIG_IGN);
    gRuntime = new Runtime();
    std::atexit(stopAtExit);
    return gRuntime;
  }();
  return *rt;
}

Executor Runtime::GetExecutor() { return tOwn ? Executor(tOwn->io.get_executor()) : impl_->nextExecutor(); }
Executor Runtime::NextExecutor() { return impl_->nextExecutor(); }
bool Runtime::InIoThread() const { return tIoThread; }
size_t Runtime::Threads() const { return impl_->threads.size(); }
Executor Runtime::ThreadExecutor(size_t i) { return impl_->ios.at(i)->io.get_executor(); }

bool Runtime::PinThreadsToCpus() {
  const size_t n = impl_->ios.size();
  if (impl_->pinned.load()) return true;
  if (n != std::thread::hardware_concurrency() || !MayBindThreads(n)) return false;
  if (impl_->pinned.exchange(true)) return true;
  // A thread starts with the CPUs of the thread that makes it: the blocking pool is made now,
  // from this unbound caller, not later by whichever bound io thread first hands it work.
  (void)BlockingExecutor();
  for (auto& t : impl_->ios) {
    asio::post(t->io, [own = t.get(), n] {
      if (BindThisThread(own->index)) own->cpus = n;
    });
  }
  return true;
}

bool Runtime::ThreadsPinned() const { return impl_->pinned.load(); }

namespace {
// A bulk direction's reads fall short whenever its source is slower for a moment, and the next
// ones fill again: the thread is pinned again only once no hold has been taken for this long,
// so that a download does not move it back and forth.
constexpr auto kRebindAfter = std::chrono::milliseconds(100);

void dropBulk(IoThread* t) {
  if (--t->bulk > 0 || !t->released) return;
  if (!t->rebind) t->rebind.emplace(t->io);
  t->rebind->expires_after(kRebindAfter);  // cancels a wait still pending
  t->rebind->async_wait([t](const boost::system::error_code& ec) {
    if (ec || t->bulk > 0 || !t->released) return;
    t->released = false;
    (void)BindThisThread(t->index);
  });
}
}  // namespace

void BulkHold::Take() {
  if (thread_ || !tOwn || tOwn->cpus == 0) return;
  thread_ = tOwn;
  if (tOwn->bulk++ == 0 && !tOwn->released) tOwn->released = UnbindThisThread(tOwn->cpus);
}

void BulkHold::Release() {
  auto* t = static_cast<IoThread*>(thread_);
  if (!t) return;
  thread_ = nullptr;
  if (t == tOwn) {
    dropBulk(t);
  } else {
    asio::post(t->io, [t] { dropBulk(t); });
  }
}

Executor DefaultExecutor() { return Runtime::Get().GetExecutor(); }

Executor BlockingExecutor() {
  // Never destroyed, like the io pool: work may still be queued while the process ends.
  static auto* pool = new asio::thread_pool(2);
  return pool->get_executor();
}
Strand NewStrand() { return Runtime::Get().NextExecutor(); }

bool IsSerial(const Executor& ex) {
  // Each io thread runs a context of its own; a context that more threads run (the blocking
  // pool's) has another executor type.
  return ex.target<asio::io_context::executor_type>() != nullptr || ex.target<asio::strand<Executor>>() != nullptr;
}

Strand StrandFor(const Executor& ex) {
  if (IsSerial(ex)) return ex;
  return NewStrand();
}

Task<Strand> CurrentStrand() { co_return StrandFor(co_await asio::this_coro::executor); }

void SetPanicHandler(PanicHandler h) { gPanic.store(h ? h : &stderrPanic); }

void Spawn(Executor ex, Task<void> t, std::string_view name) {
  auto onEnd = [n = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      gPanic.load()(n, ex.what());
    } catch (...) {
      gPanic.load()(n, "unknown exception");
    }
  };
  asio::co_spawn(ex, std::move(t), WithOwnSignal(std::move(onEnd)));
}

void Spawn(Task<void> t, std::string_view name) { Spawn(NewStrand(), std::move(t), name); }

void checkNotIoThread() {
  if (tIoThread) {
    std::fprintf(stderr, "RunSync called from an io thread; this would deadlock the pool\n");
    std::abort();
  }
}

}  // namespace core::common::task

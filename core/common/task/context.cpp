#include "core/common/task/context.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/clock/clock.hpp"
#include "core/common/task/event.hpp"

namespace core::common::task {

namespace {
// A waiter that runs a callback.
struct funcWaiter final : Context::Waiter {
  explicit funcWaiter(std::function<void()> f) : fn(std::move(f)) {}
  void Fire() override { fn(); }
  std::function<void()> fn;
};
}  // namespace

struct Context::State {
  std::mutex mu;
  bool canEnd = true;
  std::atomic<bool> done{false};
  std::optional<errors::Error> err;  // written once, before done is set
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;  // kept alive while a child lives, as cancel reaches through it
  Event doneEvent;
  Waiter* first = nullptr;  // the registered waiters, linked in place; guarded by mu
  Registration parentLink;  // our entry in the parent's list
  std::optional<asio::steady_timer> timer;

  bool isDone() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // The timer may not have fired yet; the deadline has passed all the same.
      cancel(errors::ErrDeadlineExceeded);
      return true;
    }
    return false;
  }

  // With mu held.
  void link(Waiter* w) {
    w->next = first;
    w->prev = nullptr;
    if (first) first->prev = w;
    first = w;
    w->listed = true;
  }
  void unlink(Waiter* w) {
    if (w->prev) w->prev->next = w->next;
    if (w->next) w->next->prev = w->prev;
    if (first == w) first = w->next;
    w->prev = w->next = nullptr;
    w->listed = false;
  }

  void cancel(const errors::Error& e) {
    std::vector<std::shared_ptr<Waiter>> fire;
    Registration link;
    {
      std::lock_guard l(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      done.store(true, std::memory_order_release);
      // Each waiter is kept alive by us until it has run, even if its registration goes away.
      for (Waiter* w = first; w; w = w->next) {
        if (auto keep = w->weak_from_this().lock()) fire.push_back(std::move(keep));
        w->listed = false;
      }
      first = nullptr;
      if (timer) timer->cancel();
      link = std::move(parentLink);
    }
    doneEvent.Set();
    // Waiters (children among them) run outside the lock: they may take other contexts' locks.
    for (auto& w : fire) w->Fire();
    // `link` unregisters from the parent here, after our own lock is released.
  }
};

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  auto ctx = state_->ctx.lock();
  if (!ctx) return;
  std::lock_guard l(ctx->mu);
  if (state_->listed) ctx->unlink(state_.get());
}

Context Context::Background() {
  // Never freed, and its copies own nothing: every connection starts from it on every thread,
  // and a shared count would be written by all of them. Nothing weak ever refers to it, as it
  // never ends.
  static State* const root = [] {
    auto* s = new State();
    s->canEnd = false;
    return s;
  }();
  return Context(std::shared_ptr<State>(std::shared_ptr<State>(), root));
}

bool Context::canEnd() const { return state_->canEnd; }

bool Context::Done() const { return state_->canEnd && state_->isDone(); }

std::optional<errors::Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

Task<Status> Context::Wait() const {
  if (Done()) {
    return []() -> Task<Status> { co_return Status{}; }();
  }
  return state_->doneEvent.Wait();
}

// One per CancelSlot, kept in a per-thread free list between uses: a bounded operation that wins
// then costs no allocation of its own (the handler memory of its slot comes from Asio's own
// per-thread recycling).
struct CancelSlot::Shared final : Context::Waiter {
  asio::cancellation_signal signal;
  Executor ex;
  // When the owner runs on ex and ex is serial, the owner, the forwarded cancellation and the
  // posted one all run on one thread: no lock. Otherwise the posted emit may meet the owner on
  // another thread.
  bool locking = false;
  bool live = false;  // false once the operation is over; guarded by mu when locking
  std::mutex mu;

  void emit(asio::cancellation_type type) {
    if (!locking) {
      if (live) signal.emit(type);
      return;
    }
    std::lock_guard l(mu);
    if (live) signal.emit(type);
  }
  void end() {
    if (!locking) {
      live = false;
      return;
    }
    std::lock_guard l(mu);
    live = false;
  }
  // The context may end on any thread; the cancellation reaches the operation on its executor.
  void Fire() override {
    auto self = std::static_pointer_cast<Shared>(shared_from_this());
    asio::post(ex, [self] { self->emit(asio::cancellation_type::terminal); });
  }
};

namespace {

// Set once the calling thread's free list is gone (thread exit): a slot destroyed after that
// frees its state.
thread_local bool tPoolGone = false;

// The free list of the calling thread. A state goes back only when nothing else holds it (no
// context list, no posted emit), so a late cancellation can never reach the next operation.
class sharedPool {
 public:
  ~sharedPool() { tPoolGone = true; }

  std::shared_ptr<CancelSlot::Shared> take() {
    if (free_.empty()) return std::make_shared<CancelSlot::Shared>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::shared_ptr<CancelSlot::Shared>& s) {
    if (free_.size() >= kKept || s.use_count() != 1) return;
    // What the last operation left in the slot goes now, not when a later one replaces it.
    s->signal.slot().clear();
    free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kKept = 32;
  std::vector<std::shared_ptr<CancelSlot::Shared>> free_;
};

// Null once the thread's list is gone.
sharedPool* localPool() {
  if (tPoolGone) return nullptr;
  thread_local sharedPool pool;
  return &pool;
}

std::shared_ptr<CancelSlot::Shared> takeShared() {
  auto* pool = localPool();
  return pool ? pool->take() : std::make_shared<CancelSlot::Shared>();
}

void giveShared(std::shared_ptr<CancelSlot::Shared>& s) {
  if (auto* pool = localPool()) pool->give(s);
}

}  // namespace

CancelSlot::CancelSlot(const Context& ctx, Executor ex, asio::cancellation_slot outer, bool ownerOnEx)
    : shared_(takeShared()), outer_(outer) {
  Shared* s = shared_.get();
  s->locking = !ownerOnEx || !IsSerial(ex);
  s->ex = std::move(ex);
  s->live = true;
  // The owner clears this before the state can go: a plain pointer is enough.
  if (outer_.is_connected()) outer_.assign([s](asio::cancellation_type type) { s->emit(type); });
  reg_ = ctx.OnDone(shared_);
}

CancelSlot::~CancelSlot() {
  shared_->end();
  if (outer_.is_connected()) outer_.clear();
  reg_ = {};
  shared_->ctx.reset();  // a state kept for later holds on to no context
  giveShared(shared_);
}

asio::cancellation_slot CancelSlot::Slot() { return shared_->signal.slot(); }

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_->canEnd) return {};  // Background never ends
  return OnDone(std::make_shared<funcWaiter>(std::move(fn)));
}

Context::Registration Context::OnDone(std::shared_ptr<Waiter> w) const {
  if (!state_->canEnd) return {};  // Background never ends
  w->ctx = state_;
  // The flag alone (no clock read): a deadline that passed unseen still ends the context through
  // its timer, which fires the waiter.
  if (!state_->done.load(std::memory_order_acquire)) {
    std::lock_guard l(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      state_->link(w.get());
      Registration reg;
      reg.state_ = std::move(w);
      return reg;
    }
  }
  w->Fire();
  return {};
}

std::pair<Context, CancelFunc> Context::WithCancel(Context parent) { return WithDeadline(parent, TimePoint::max()); }

std::pair<Context, CancelFunc> Context::WithTimeout(Context parent, Duration d) {
  auto now = std::chrono::steady_clock::now();
  // Saturate instead of overflowing for huge durations.
  TimePoint at = d >= TimePoint::max() - now ? TimePoint::max() : now + d;
  return WithDeadline(parent, at);
}

std::pair<Context, CancelFunc> Context::WithDeadline(Context parent, TimePoint deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  std::optional<TimePoint> own;
  if (deadline != TimePoint::max()) own = deadline;
  auto inherited = parent.state_->deadline;
  s->deadline = own;
  if (inherited && (!own || *inherited <= *own)) s->deadline = inherited;

  Context child(s);
  CancelFunc cancel = [s] { s->cancel(errors::ErrCanceled); };

  if (parent.state_->canEnd) {
    std::weak_ptr<State> weakChild = s;
    std::weak_ptr<State> weakParent = parent.state_;
    Registration link = parent.OnDone([weakChild, weakParent] {
      auto c = weakChild.lock();
      if (!c) return;
      auto p = weakParent.lock();
      c->cancel(p && p->err ? *p->err : errors::ErrCanceled);
    });
    std::lock_guard l(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) s->parentLink = std::move(link);
  }

  // Our own timer only when our deadline is earlier than the parent's: otherwise the parent
  // ends first and takes us with it.
  if (own && !(inherited && *inherited <= *own)) {
    if (*own <= std::chrono::steady_clock::now()) {
      s->cancel(errors::ErrDeadlineExceeded);
    } else {
      std::lock_guard l(s->mu);
      if (!s->done.load(std::memory_order_relaxed)) {
        s->timer.emplace(DefaultExecutor(), *own);
        std::weak_ptr<State> weak = s;
        s->timer->async_wait([weak](boost::system::error_code ec) {
          if (ec) return;
          if (auto c = weak.lock()) c->cancel(errors::ErrDeadlineExceeded);
        });
      }
    }
  }
  return {std::move(child), std::move(cancel)};
}

namespace {

// A timer that a clock driving timers ends (see clock::FakeClock::DriveSleeps).
struct ManualWake {
  explicit ManualWake(Executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool reached = false;  // set and read on the timer's executor
};

}  // namespace

Task<Status> Sleep(Context ctx, Duration d) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (d <= Duration::zero()) co_return Status{};
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (Cancelled(state)) co_return Fail(errors::ErrCanceled);
  auto outer = state.slot();
  const clock::Clock& clk = clock::Default();
  auto manual = std::make_shared<ManualWake>(ex);
  std::weak_ptr<ManualWake> weak = manual;
  clock::WakeToken token = clk.WakeAt(clk.Now() + d, [weak, ex] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) {
        w->reached = true;
        w->timer.cancel();
      }
    });
  });
  asio::steady_timer real(ex, d);
  asio::steady_timer& timer = token ? manual->timer : real;
  boost::system::error_code ec;
  {
    CancelSlot cancel(ctx, ex, outer);
    std::tie(ec) =
        co_await timer.async_wait(asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable)));
  }
  if (!ec || manual->reached) co_return Status{};
  co_return Fail(ctx.Err().value_or(errors::ErrCanceled));
}

}  // namespace core::common::task

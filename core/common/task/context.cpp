#include "core/common/task/context.hpp"

#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/task/event.hpp"

namespace core::common::task {

struct Context::Registration::State {
  std::function<void()> fn;
  std::weak_ptr<Context::State> ctx;
  std::list<std::shared_ptr<Registration::State>>::iterator pos;
  bool listed = false;  // guarded by the context's mutex
};

struct Context::State {
  std::mutex mu;
  bool canEnd = true;
  std::atomic<bool> done{false};
  std::optional<errors::Error> err;  // written once, before done is set
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;     // kept alive while a child lives, as cancel reaches through it
  Event doneEvent;
  std::list<std::shared_ptr<Registration::State>> onDone;
  Registration parentLink;           // our entry in the parent's onDone list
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

  void cancel(const errors::Error& e) {
    std::list<std::shared_ptr<Registration::State>> fns;
    Registration link;
    {
      std::lock_guard l(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      done.store(true, std::memory_order_release);
      fns.swap(onDone);
      for (auto& r : fns) r->listed = false;
      if (timer) timer->cancel();
      link = std::move(parentLink);
    }
    doneEvent.Set();
    // Callbacks (children among them) run outside the lock: they may take other contexts' locks.
    for (auto& r : fns) r->fn();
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
  if (state_->listed) {
    ctx->onDone.erase(state_->pos);
    state_->listed = false;
  }
}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->canEnd = false;
    return s;
  }();
  return Context(root);
}

bool Context::canEnd() const { return state_->canEnd; }

bool Context::Done() const { return state_->canEnd && state_->isDone(); }

std::optional<errors::Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

Task<void> Context::Wait() const {
  if (Done()) {
    return []() -> Task<void> { co_return; }();
  }
  return state_->doneEvent.Wait();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_->canEnd) return {};  // Background never ends
  auto r = std::make_shared<Registration::State>();
  r->fn = std::move(fn);
  r->ctx = state_;
  if (!Done()) {
    std::lock_guard l(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      state_->onDone.push_back(r);
      r->pos = std::prev(state_->onDone.end());
      r->listed = true;
      Registration reg;
      reg.state_ = std::move(r);
      return reg;
    }
  }
  r->fn();
  return {};
}

std::pair<Context, CancelFunc> Context::WithCancel(Context parent) {
  return WithDeadline(parent, TimePoint::max());
}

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

Task<Status> Sleep(Context ctx, Duration d) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (d <= Duration::zero()) co_return Status{};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [order, timerError, waitError] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       asio::co_spawn(ex, ctx.Wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)waitError;
  if (order[0] == 0) {
    if (!timerError) co_return Status{};
    co_return Fail(errors::ErrCanceled);
  }
  co_return Fail(ctx.Err().value_or(errors::ErrCanceled));
}

}  // namespace core::common::task

#include "core/common/task/waitlist.hpp"

#include <list>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core::common::task {

// The list lives in a shared core so that a timer or cancellation handler that fires late
// (after the owner is gone) finds nothing instead of a dangling list.
struct WaitList::Core {
  std::mutex mu;
  std::list<std::shared_ptr<Node>> nodes;
};

struct WaitList::Node {
  Completion done;                          // empty once completed
  std::optional<asio::steady_timer> timer;  // armed for a deadline; touched under Core::mu only
  std::list<std::shared_ptr<Node>>::iterator pos;
};

namespace {

// Takes node off the list and completes it with ec, unless something else did first.
void finish(const std::weak_ptr<WaitList::Core>& weak, const std::shared_ptr<WaitList::Node>& node,
            boost::system::error_code ec) {
  auto core = weak.lock();
  if (!core) return;
  std::unique_lock lk(core->mu);
  if (!node->done) return;
  auto done = std::move(node->done);
  node->done = nullptr;
  core->nodes.erase(node->pos);
  if (node->timer && ec != asio::error::timed_out) node->timer->cancel();
  lk.unlock();
  done(ec);
}

}  // namespace

WaitList::WaitList() : core_(std::make_shared<Core>()) {}

WaitList::~WaitList() {
  std::lock_guard l(core_->mu);
  for (auto& n : core_->nodes) {
    if (n->timer) n->timer->cancel();
    auto done = std::move(n->done);
    n->done = nullptr;
    if (done) done(asio::error::operation_aborted);
  }
  core_->nodes.clear();
}

std::mutex& WaitList::Mutex() const { return core_->mu; }

bool WaitList::Empty() const { return core_->nodes.empty(); }

void WaitList::WakeAll() {
  for (auto& n : core_->nodes) {
    if (n->timer) n->timer->cancel();
    auto done = std::move(n->done);
    n->done = nullptr;
    if (done) done({});  // posts; never runs the waiter here
  }
  core_->nodes.clear();
}

void WaitList::park(std::unique_lock<std::mutex>& lk, std::optional<TimePoint> deadline, asio::cancellation_slot slot,
                    Completion done) {
  if (deadline && *deadline <= std::chrono::steady_clock::now()) {
    lk.unlock();
    done(asio::error::timed_out);
    return;
  }
  auto node = std::make_shared<Node>();
  node->done = std::move(done);
  core_->nodes.push_back(node);
  node->pos = std::prev(core_->nodes.end());
  std::weak_ptr<Core> weak = core_;
  if (deadline) {
    node->timer.emplace(DefaultExecutor(), *deadline);
    node->timer->async_wait([weak, node](boost::system::error_code ec) {
      if (!ec) finish(weak, node, asio::error::timed_out);
    });
  }
  if (slot.is_connected()) {
    slot.assign([weak, wnode = std::weak_ptr<Node>(node)](asio::cancellation_type) {
      if (auto n = wnode.lock()) finish(weak, n, asio::error::operation_aborted);
    });
  }
  lk.unlock();
}

}  // namespace core::common::task

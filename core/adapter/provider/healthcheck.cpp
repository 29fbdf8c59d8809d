#include "core/adapter/provider/healthcheck.hpp"

#include <chrono>

#include "core/common/batch/batch.hpp"
#include "core/common/clock/clock.hpp"
#include "core/common/uuid/uuid.hpp"
#include "core/log/log.hpp"

namespace core::adapter::provider {

namespace task = common::task;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstPassDelay = 30s;
constexpr auto kCheckWindow = 1s;
constexpr auto kTestTimeout = 5s;
constexpr int kConcurrency = 10;
// The longest period a nanosecond timer can count.
constexpr int64_t kMaxIntervalSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;

int64_t unixSeconds() {
  return std::chrono::floor<std::chrono::seconds>(common::clock::WallNow().time_since_epoch()).count();
}

}  // namespace

HealthCheck::HealthCheck(std::vector<ProxyPtr> proxies, std::string url, uint64_t interval, bool lazy)
    : url_(std::move(url)),
      proxies_(std::make_shared<const std::vector<ProxyPtr>>(std::move(proxies))),
      interval_(interval),
      lazy_(lazy),
      done_(task::Context::Background()),
      singleDo_(kCheckWindow) {
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  done_ = std::move(ctx);
  close_ = std::move(cancel);
}

HealthCheck::~HealthCheck() { close_(); }

HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, int64_t interval, bool lazy) {
  uint64_t seconds = interval <= 0 ? 0 : static_cast<uint64_t>(std::min(interval, kMaxIntervalSeconds));
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), seconds, lazy);
}

void HealthCheck::setProxy(std::vector<ProxyPtr> proxies) {
  proxies_.store(std::make_shared<const std::vector<ProxyPtr>>(std::move(proxies)));
}

void HealthCheck::touch() { lastTouch_.store(unixSeconds()); }

void HealthCheck::close() { close_(); }

Task<void> HealthCheck::process() { return loop(shared_from_this()); }

Task<void> HealthCheck::firstPass(std::shared_ptr<HealthCheck> self) {
  task::Context done = self->done_;
  if (!co_await task::Sleep(std::move(done), kFirstPassDelay)) co_return;
  (void)co_await self->lazyCheck();
}

Task<void> HealthCheck::loop(std::shared_ptr<HealthCheck> self) {
  if (self->interval_ == 0) co_return;
  task::Spawn(firstPass(self), "health check first pass");
  const auto period = std::chrono::seconds(self->interval_);
  auto next = common::clock::Now() + period;
  for (;;) {
    // A ticker: the next tick is one period after the last, whatever the pass took; ticks
    // missed during a long pass are dropped.
    task::Context done = self->done_;
    if (!co_await task::Sleep(std::move(done), next - common::clock::Now())) co_return;
    (void)co_await self->lazyCheck();
    next += period;
    if (auto now = common::clock::Now(); next <= now) next = now + period;
  }
}

Task<bool> HealthCheck::lazyCheck() {
  if (lazy_ && unixSeconds() - lastTouch_.load() >= static_cast<int64_t>(interval_)) {
    log::Debugln("Skip once health check because we are lazy");
    co_return false;
  }
  co_await check();
  co_return true;
}

Task<void> HealthCheck::check() {
  // Without a URL there is nothing to measure; testing anyway would mark every proxy dead.
  if (url_.empty()) co_return;
  // GCC 12 destroys a by-value argument of a coroutine called inside co_await twice: such
  // arguments are always moved from a named local (a moved-from object survives that).
  common::singledo::Single<bool>::Func pass = [self = shared_from_this()]() { return self->run(); };
  (void)co_await singleDo_.Do(std::move(pass));
}

Task<Result<bool>> HealthCheck::run() {
  auto id = common::uuid::NewV4();
  const std::string checkId = id ? id->String() : std::string();
  log::Debugln("Start New Health Checking {%s}", checkId);
  // (No structured bindings in coroutines: GCC 12 miscompiles them.)
  auto made =
      common::batch::New<bool>(task::Context::Background(), {common::batch::WithConcurrencyNum<bool>(kConcurrency)});
  auto b = std::move(made.first);
  auto list = proxies_.load();
  for (const auto& p : *list) {
    b.Go(p->Name(), [p, url = url_, checkId]() -> Task<Result<bool>> {
      auto limit = task::Context::WithTimeout(task::Context::Background(), kTestTimeout);
      log::Debugln("Health Checking %s {%s}", p->Name(), checkId);
      std::string target = url;
      (void)co_await p->URLTest(limit.first, std::move(target));
      log::Debugln("Health Checked %s : %t %d ms {%s}", p->Name(), p->Alive(), p->LastDelay(), checkId);
      limit.second();
      co_return true;
    });
  }
  (void)co_await b.Wait();
  log::Debugln("Finish A Health Checking {%s}", checkId);
  co_return true;
}

}  // namespace core::adapter::provider

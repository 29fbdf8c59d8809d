// Loads a provider's content, keeps its local copy and refreshes it on an interval. Generic
// over the content (a proxy list, a rule set); unchanged bytes are recognised by their MD5.
//
//   auto f = Fetcher<Rules>::NewFetcher("lan", 3600s, vehicle, parseRules, [](Rules r) { apply(r); });
//   auto rules = co_await f->Initial();       // local copy, or download; then the pull loop runs
//   auto [content, same] = *co_await f->Update();
//   f->Destroy();                             // the pull loop ends (also when f is let go)
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/common/task/channel.hpp"
#include "core/common/task/context.hpp"
#include "core/constant/provider/interface.hpp"

namespace core::component::resource {

namespace provider = constant::provider;
using common::task::Context;
using common::task::Task;
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// What the generic fetcher shares between its instances: everything but the parsing.
class fetcherCore {
 public:
  // Parses bytes and keeps the content for the caller; fails with the parser's error.
  using ParseFn = std::function<Status(std::span<const uint8_t>)>;

  fetcherCore(std::string name, Duration interval, provider::VehiclePtr vehicle);
  ~fetcherCore();

  // The first load: the local copy when it parses and is fresh, else the vehicle.
  Task<Status> initial(const ParseFn& parse);
  // One refresh; true when the bytes did not change (parse is then not called).
  Task<Result<bool>> update(const ParseFn& parse);
  // The pull loop of one fetcher: waits for ticks (or the stop), runs tick, and ends once
  // tick returns false (the fetcher is gone) or the fetcher is stopped.
  void startPullLoop(std::function<Task<bool>()> tick);
  // Stops the pull loop; never waits.
  void stop();

  const std::string& name() const { return name_; }
  const provider::VehiclePtr& vehicle() const { return vehicle_; }
  Duration interval() const { return interval_; }
  std::optional<WallTime> updatedAt() const;

 private:
  // Update and Initial run one at a time: a token that waits in a channel.
  struct Turn;
  Task<Result<Turn>> takeTurn();

  std::string name_;
  provider::VehiclePtr vehicle_;
  Duration interval_;
  std::chrono::steady_clock::time_point created_;
  std::pair<Context, common::task::CancelFunc> stop_;  // ends the pull loop
  common::task::Channel<int> turn_{1};
  bool loopStarted_ = false;

  mutable std::mutex mu_;  // hash_ and updatedAt_, read from any thread
  std::array<uint8_t, 16> hash_{};
  std::optional<WallTime> updatedAt_;
};

template <class V>
class Fetcher : public std::enable_shared_from_this<Fetcher<V>> {
 public:
  using Parser = std::function<Result<V>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(V)>;

  // interval: the refresh period; zero (or less) means no refresh and no pull loop. The first
  // tick comes one interval after this call.
  static std::shared_ptr<Fetcher> NewFetcher(std::string name, Duration interval, provider::VehiclePtr vehicle,
                                             Parser parser, OnUpdate onUpdate = {}) {
    return std::shared_ptr<Fetcher>(
        new Fetcher(std::move(name), interval, std::move(vehicle), std::move(parser), std::move(onUpdate)));
  }

  Task<Result<V>> Initial() {
    std::optional<V> content;
    fetcherCore::ParseFn parse = keepInto(content);
    if (auto st = co_await core_.initial(parse); !st) co_return Fail(st.error());
    if (core_.interval() > Duration::zero()) {
      std::weak_ptr<Fetcher> weak = this->weak_from_this();
      core_.startPullLoop([weak]() -> Task<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        co_await self->pull();
        co_return true;
      });
    }
    co_return std::move(*content);
  }

  // (content, same): same is true when the bytes did not change; the content is then empty.
  Task<Result<std::pair<V, bool>>> Update() {
    std::optional<V> content;
    fetcherCore::ParseFn parse = keepInto(content);
    auto same = co_await core_.update(parse);
    if (!same) co_return Fail(same.error());
    if (*same) co_return std::pair<V, bool>{V{}, true};
    co_return std::pair<V, bool>{std::move(*content), false};
  }

  // Ends the pull loop; always succeeds.
  Status Destroy() {
    core_.stop();
    return {};
  }

  std::string Name() const { return core_.name(); }
  provider::VehiclePtr Vehicle() const { return core_.vehicle(); }
  provider::VehicleType VehicleType() const { return core_.vehicle()->Type(); }
  // The last time new or confirmed content came from the vehicle (or the local copy's time).
  std::optional<WallTime> UpdatedAt() const { return core_.updatedAt(); }

 private:
  Fetcher(std::string name, Duration interval, provider::VehiclePtr vehicle, Parser parser, OnUpdate onUpdate)
      : core_(std::move(name), interval, std::move(vehicle)),
        parser_(std::move(parser)),
        onUpdate_(std::move(onUpdate)) {}

  fetcherCore::ParseFn keepInto(std::optional<V>& slot) {
    return [this, &slot](std::span<const uint8_t> bytes) -> Status {
      auto v = parser_(bytes);
      if (!v) return Fail(v.error());
      slot = std::move(*v);
      return {};
    };
  }

  // One tick of the pull loop.
  Task<void> pull();

  fetcherCore core_;
  Parser parser_;
  OnUpdate onUpdate_;
};

// The log lines of the pull loop.
void logPullError(const std::string& name, const Error& e);
void logUnchanged(const std::string& name);
void logUpdated(const std::string& name);

template <class V>
Task<void> Fetcher<V>::pull() {
  auto r = co_await Update();
  if (!r) {
    logPullError(core_.name(), r.error());
    co_return;
  }
  if (r->second) {
    logUnchanged(core_.name());
    co_return;
  }
  logUpdated(core_.name());
  if (onUpdate_) onUpdate_(std::move(r->first));
}

}  // namespace core::component::resource

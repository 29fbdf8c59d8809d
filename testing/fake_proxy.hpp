// Stand-ins for proxies and proxy providers in tests of groups and providers: a proxy whose
// aliveness, delay and delay-test outcome the test sets, and a provider whose list and
// version the test replaces.
//
//   auto a = std::make_shared<testing_support::FakeProxy>("A");
//   a->SetDelay(120);                       // alive, last delay 120 ms
//   a->SetTestResult(std::nullopt);         // the next URLTest fails and marks it dead
//   auto pd = std::make_shared<testing_support::FakeProvider>("sub", {a});
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "core/adapter/outbound/base.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/task/event.hpp"
#include "core/constant/provider/interface.hpp"

namespace testing_support {

class FakeProxy : public core::constant::Proxy {
 public:
  explicit FakeProxy(std::string name, core::constant::AdapterType type = core::constant::AdapterType::Socks5)
      : name_(std::move(name)), type_(type) {}

  // Alive with this last delay.
  void SetDelay(uint16_t d) {
    alive_ = true;
    delay_ = d;
  }
  void SetAlive(bool alive) { alive_ = alive; }
  // What the next delay tests give: a delay (alive) or a failure (not alive).
  void SetTestResult(std::optional<uint16_t> d) {
    std::lock_guard l(mu_);
    testResult_ = d;
  }
  // Delay tests wait for this event before they finish (set it to let them go).
  void HoldTests(core::common::task::Event gate) {
    std::lock_guard l(mu_);
    gate_ = gate;
  }
  // Dials fail with this error.
  void SetDialError(std::optional<core::Error> e) {
    std::lock_guard l(mu_);
    dialError_ = std::move(e);
  }
  void SetUDP(bool udp) { udp_ = udp; }
  // UDP sessions through it never open: each waits until its context ends.
  void SetHangUDP(bool hang) { hangUDP_ = hang; }
  int PacketDials() const { return packetDials_.load(); }
  void SetUOT(bool uot) { uot_ = uot; }
  void SetWithDialer(bool w) { withDialer_ = w; }
  void SetAddr(std::string a) { addr_ = std::move(a); }

  int Tests() const { return tests_.load(); }
  int Dials() const { return dials_.load(); }
  // The most delay tests that ran at the same moment, over every FakeProxy.
  static std::atomic<int>& Running() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& MaxRunning() {
    static std::atomic<int> n{0};
    return n;
  }

  bool Alive() const override { return alive_.load(); }
  std::vector<core::constant::DelayHistory> DelayHistory() const override { return {}; }
  uint16_t LastDelay() const override { return alive_ ? delay_.load() : uint16_t{65535}; }
  core::common::task::Task<core::Result<core::constant::ConnPtr>> Dial(core::constant::MetadataPtr m) override {
    return DialContext(core::common::task::Context::Background(), std::move(m), {});
  }
  core::common::task::Task<core::Result<core::constant::PacketConnPtr>> DialUDP(core::constant::MetadataPtr) override {
    co_return core::Fail(core::Error("no support"));
  }
  core::common::task::Task<core::Result<uint16_t>> URLTest(core::common::task::Context, std::string) override {
    tests_.fetch_add(1);
    int now = Running().fetch_add(1) + 1;
    for (int seen = MaxRunning().load(); now > seen && !MaxRunning().compare_exchange_weak(seen, now);) {
    }
    std::optional<core::common::task::Event> gate;
    std::optional<uint16_t> result;
    {
      std::lock_guard l(mu_);
      gate = gate_;
      result = testResult_;
    }
    if (gate) (void)co_await gate->Wait();
    Running().fetch_sub(1);
    if (!result) {
      alive_ = false;
      co_return core::Fail(core::Error("test failed"));
    }
    SetDelay(*result);
    co_return *result;
  }

  std::string Addr() const override { return addr_; }
  core::common::task::Task<core::Result<core::constant::ConnPtr>> DialContext(core::common::task::Context,
                                                                              core::constant::MetadataPtr,
                                                                              core::constant::DialOptions) override {
    dials_.fetch_add(1);
    std::optional<core::Error> err;
    {
      std::lock_guard l(mu_);
      err = dialError_;
    }
    if (err) co_return core::Fail(*err);
    auto [a, b] = core::common::net::Pipe();
    {
      std::lock_guard l(mu_);
      peers_.push_back(b);
    }
    co_return core::adapter::outbound::NewConn(a, *this);
  }
  // With SetWithDialer: reaches its server (Addr) through the dialer, or, without an address,
  // stands for the first hop and opens an in-memory stream. Appends its name to DialOrder.
  core::common::task::Task<core::Result<core::constant::ConnPtr>> DialContextWithDialer(
      core::common::task::Context ctx, core::constant::DialerPtr dialer, core::constant::MetadataPtr) override {
    if (!withDialer_) co_return core::Fail(core::Error("no support"));
    core::common::net::ConnPtr c;
    if (addr_.empty()) {
      c = core::common::net::Pipe().first;
    } else {
      std::string addr = addr_;
      auto r = co_await dialer->DialContext(ctx, "tcp", std::move(addr));
      if (!r) co_return core::Fail(r.error());
      c = *r;
    }
    {
      std::lock_guard l(OrderMu());
      DialOrder().push_back(name_);
    }
    co_return core::adapter::outbound::NewConn(c, *this);
  }
  static std::mutex& OrderMu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& DialOrder() {
    static std::vector<std::string> v;
    return v;
  }
  core::common::task::Task<core::Result<core::constant::PacketConnPtr>> ListenPacketContext(
      core::common::task::Context ctx, core::constant::MetadataPtr, core::constant::DialOptions) override {
    packetDials_.fetch_add(1);
    if (!hangUDP_) co_return core::Fail(core::Error("no support"));
    (void)co_await ctx.Wait();
    co_return core::Fail(ctx.Err().value_or(core::common::errors::ErrCanceled));
  }
  core::common::task::Task<core::Result<core::constant::PacketConnPtr>> ListenPacketWithDialer(
      core::common::task::Context, core::constant::DialerPtr, core::constant::MetadataPtr) override {
    co_return core::Fail(core::Error("no support"));
  }
  boost::json::object MarshalJSON() const override {
    boost::json::object o;
    o["name"] = name_;
    o["type"] = type_.String();
    return o;
  }
  std::string Name() const override { return name_; }
  core::common::task::Task<core::Result<core::common::net::ConnPtr>> StreamConn(core::common::net::ConnPtr,
                                                                                core::constant::MetadataPtr) override {
    co_return core::Fail(core::Error("no support"));
  }
  bool SupportTFO() const override { return false; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return uot_; }
  bool SupportWithDialer() const override { return withDialer_; }
  bool SupportXUDP() const override { return false; }
  core::constant::AdapterType Type() const override { return type_; }
  core::constant::ProxyPtr Unwrap(const core::constant::Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
  core::constant::AdapterType type_;
  std::string addr_;
  std::atomic<bool> alive_{true};
  std::atomic<uint16_t> delay_{65535};  // no delay known yet
  std::atomic<bool> udp_{false}, uot_{false}, withDialer_{false};
  std::atomic<int> tests_{0}, dials_{0};
  mutable std::mutex mu_;
  std::optional<uint16_t> testResult_ = 1;
  std::optional<core::common::task::Event> gate_;
  std::atomic<bool> hangUDP_{false};
  std::atomic<int> packetDials_{0};
  std::optional<core::Error> dialError_;
  std::vector<core::common::net::ConnPtr> peers_;  // the far ends of dialed pipes
};

class FakeProvider : public core::constant::provider::ProxyProvider {
 public:
  using VT = core::constant::provider::VehicleType;
  FakeProvider(std::string name, std::vector<core::constant::ProxyPtr> proxies, VT vt = VT::HTTP)
      : name_(std::move(name)),
        vt_(vt),
        proxies_(std::make_shared<const std::vector<core::constant::ProxyPtr>>(proxies)),
        version_(proxies.empty() ? 0u : 1u) {}

  // A new list and one more version, in that order (as a set provider applies an update).
  void Set(std::vector<core::constant::ProxyPtr> proxies) {
    proxies_.store(std::make_shared<const std::vector<core::constant::ProxyPtr>>(std::move(proxies)));
    version_.fetch_add(1);
  }
  int Touches() const { return touches_.load(); }
  int Checks() const { return checks_.load(); }
  int ProxiesCalls() const { return proxiesCalls_.load(); }
  // Health checks wait for this event before they finish.
  void HoldChecks(core::common::task::Event gate) {
    std::lock_guard l(mu_);
    gate_ = gate;
  }

  core::common::task::Task<void> HealthCheck() override {
    checks_.fetch_add(1);
    std::optional<core::common::task::Event> gate;
    {
      std::lock_guard l(mu_);
      gate = gate_;
    }
    if (gate) (void)co_await gate->Wait();
  }
  std::vector<core::constant::ProxyPtr> Proxies() const override {
    proxiesCalls_.fetch_add(1);
    return *proxies_.load();
  }
  void Touch() override { touches_.fetch_add(1); }
  uint32_t Version() const override { return version_.load(); }
  boost::json::object MarshalJSON() const override { return {{"name", name_}}; }
  core::common::task::Task<core::Status> Initial() override { co_return core::Status{}; }
  std::string Name() const override { return name_; }
  core::constant::provider::ProviderType Type() const override { return core::constant::provider::ProviderType::Proxy; }
  core::common::task::Task<core::Status> Update() override { co_return core::Status{}; }
  VT VehicleType() const override { return vt_; }

 private:
  std::string name_;
  VT vt_;
  std::atomic<std::shared_ptr<const std::vector<core::constant::ProxyPtr>>> proxies_;
  std::atomic<uint32_t> version_{0};
  std::atomic<int> touches_{0}, checks_{0};
  mutable std::atomic<int> proxiesCalls_{0};
  std::mutex mu_;
  std::optional<core::common::task::Event> gate_;
  std::atomic<bool> hangUDP_{false};
  std::atomic<int> packetDials_{0};
};

}  // namespace testing_support

// Stand-ins for the DNS subsystem's objects in the resolver front: a resolver answering from a
// table, an enhancer with fixed answers, and a local server with a fixed reply.
//
//   auto r = std::make_shared<testing_support::FakeResolver>();
//   r->Set("a.test", {ip("::1"), ip("127.0.0.1")});
//   co_await dialer::DialContext(ctx, "tcp", "a.test:80", {dialer::WithResolver(r)});
//   EXPECT_EQ(r->Calls(), 1);
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/component/resolver/resolver.hpp"

namespace testing_support {

namespace resolver = core::component::resolver;
using core::common::net::IP;

class FakeResolver final : public resolver::Resolver {
 public:
  // The addresses of host (both families in one list; the family lookups filter it). An empty
  // list is answered as it is; an unknown host, or one without addresses of the family asked
  // for, fails with ErrIPNotFound.
  void Set(const std::string& host, std::vector<IP> ips);
  // Every lookup fails with e.
  void FailWith(core::Error e);
  // Lookups so far, of any kind.
  int Calls() const { return calls_.load(); }

  core::common::task::Task<core::Result<resolver::Msg>> ExchangeContext(resolver::Context ctx,
                                                                        resolver::Msg m) override;
  core::common::task::Task<core::Result<std::vector<IP>>> LookupIP(resolver::Context ctx, std::string host) override;
  core::common::task::Task<core::Result<std::vector<IP>>> LookupIPv4(resolver::Context ctx, std::string host) override;
  core::common::task::Task<core::Result<std::vector<IP>>> LookupIPv6(resolver::Context ctx, std::string host) override;
  core::common::task::Task<core::Result<IP>> ResolveIP(resolver::Context ctx, std::string host) override;
  core::common::task::Task<core::Result<IP>> ResolveIPv4(resolver::Context ctx, std::string host) override;
  core::common::task::Task<core::Result<IP>> ResolveIPv6(resolver::Context ctx, std::string host) override;

 private:
  // family 0: both, 4, 6.
  core::Result<std::vector<IP>> answer(const std::string& host, int family);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<IP>> table_;
  std::optional<core::Error> fail_;
  std::atomic<int> calls_{0};
};

class FakeEnhancer final : public resolver::Enhancer {
 public:
  bool fakeIP = false;
  bool mapping = false;
  std::map<std::string, std::string> hostByIP;  // address text to host

  bool FakeIPEnabled() override { return fakeIP; }
  std::pair<std::string, bool> FindHostByIP(const IP& ip) override;
  core::Status FlushFakeIP() override { return {}; }
  void InsertHostByIP(const IP& ip, const std::string& host) override { hostByIP[ip.to_string()] = host; }
  bool IsExistFakeIP(const IP& ip) override { return fakeIP && hostByIP.count(ip.to_string()) > 0; }
  bool IsFakeBroadcastIP(const IP&) override { return false; }
  bool IsFakeIP(const IP& ip) override { return IsExistFakeIP(ip); }
  bool MappingEnabled() override { return mapping; }
  void StoreFakePoolState() override {}
};

// Answers every message with a copy of reply (or fails with error when set).
class FakeLocalServer final : public resolver::LocalServer {
 public:
  std::optional<core::Error> error;
  int served = 0;
  core::common::task::Task<core::Result<resolver::Msg>> ServeMsg(resolver::Context ctx, resolver::Msg m) override;
};

// Puts a process-wide resolver-front setting back when the test ends.
template <class T>
class ScopedStore {
 public:
  ScopedStore(std::atomic<T>& var, T value) : var_(var), old_(var.load()) { var_.store(std::move(value)); }
  ~ScopedStore() { var_.store(old_); }
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;

 private:
  std::atomic<T>& var_;
  T old_;
};

// A hosts table from pattern/address pairs.
resolver::HostsPtr MakeHosts(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace testing_support

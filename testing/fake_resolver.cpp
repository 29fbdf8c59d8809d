/*
 * Serves canned DNS results from memory. The lookup and resolve methods of FakeResolver all go
 * through answer(), which applies the forced failure, the table and the family filter; the Resolve
 * variants then take the first address left. The mutex guards the table and the forced error,
 * while the call counter is atomic.
 */
#include "testing/fake_resolver.hpp"

namespace testing_support {

namespace net = core::common::net;
using core::Fail;
using core::Result;
using core::common::task::Task;

void FakeResolver::Set(const std::string& host, std::vector<IP> ips) {
  std::lock_guard lock(mu_);
  table_[host] = std::move(ips);
}

// Stays in force for later lookups, though ExchangeContext doesn't consult it.
void FakeResolver::FailWith(core::Error e) {
  std::lock_guard lock(mu_);
  fail_ = std::move(e);
}

// Counts the call first, so failed lookups are included. The forced error comes before everything
// else, even for a literal address.
Result<std::vector<IP>> FakeResolver::answer(const std::string& host, int family) {
  ++calls_;
  std::lock_guard lock(mu_);
  if (fail_) return Fail(*fail_);
  std::vector<IP> out;
  // A literal address answers for itself without a table entry, but still has to pass the family
  // filter.
  if (auto ip = net::ParseIP(host)) {
    out.push_back(*ip);
  } else if (auto it = table_.find(host); it != table_.end()) {
    out = it->second;
    // A name set with no addresses answers with an empty list.
    if (out.empty()) return out;
  }
  std::erase_if(out, [family](const IP& ip) {
    return (family == 4 && !net::Unmap(ip).is_v4()) || (family == 6 && net::Unmap(ip).is_v4());
  });
  if (out.empty()) return Fail(resolver::ErrIPNotFound);
  return out;
}

Task<Result<resolver::Msg>> FakeResolver::ExchangeContext(resolver::Context, resolver::Msg m) {
  ++calls_;
  co_return m.Clone();
}

Task<Result<std::vector<IP>>> FakeResolver::LookupIP(resolver::Context, std::string host) { co_return answer(host, 0); }
Task<Result<std::vector<IP>>> FakeResolver::LookupIPv4(resolver::Context, std::string host) {
  co_return answer(host, 4);
}
Task<Result<std::vector<IP>>> FakeResolver::LookupIPv6(resolver::Context, std::string host) {
  co_return answer(host, 6);
}

Task<Result<IP>> FakeResolver::ResolveIP(resolver::Context, std::string host) {
  auto r = answer(host, 0);
  if (!r) co_return Fail(r.error());
  co_return r->front();
}
Task<Result<IP>> FakeResolver::ResolveIPv4(resolver::Context, std::string host) {
  auto r = answer(host, 4);
  if (!r) co_return Fail(r.error());
  co_return r->front();
}
Task<Result<IP>> FakeResolver::ResolveIPv6(resolver::Context, std::string host) {
  auto r = answer(host, 6);
  if (!r) co_return Fail(r.error());
  co_return r->front();
}

// Keys are compared as text, so an entry must be spelled the way to_string prints it: "::1", not
// "0:0:0:0:0:0:0:1".
std::pair<std::string, bool> FakeEnhancer::FindHostByIP(const IP& ip) {
  auto it = hostByIP.find(ip.to_string());
  if (it == hostByIP.end()) return {std::string(), false};
  return {it->second, true};
}

// The reply is a clone of the incoming message; served also counts calls that end in the error.
Task<Result<resolver::Msg>> FakeLocalServer::ServeMsg(resolver::Context, resolver::Msg m) {
  ++served;
  if (error) co_return Fail(*error);
  co_return m.Clone();
}

resolver::HostsPtr MakeHosts(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto hosts = std::make_shared<resolver::Hosts>();
  for (const auto& [pattern, addr] : entries) (void)hosts->Insert(pattern, *net::ParseIP(addr));
  hosts->Optimize();
  return hosts;
}

}  // namespace testing_support

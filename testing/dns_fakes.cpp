/*
 * Fakes an upstream DNS client whose reply comes from a replaceable function, and builds and
 * inspects the messages that tests compare. The setters store an answer or a gate under mu_; each
 * exchange counts itself, copies both, waits for the gate and then the delay, and finally calls
 * the function.
 */
#include "testing/dns_fakes.hpp"

#include <thread>

#include <ldns/ldns.h>

#include "core/common/net/addr.hpp"
#include "core/dns/util.hpp"

namespace testing_support {

namespace task = core::common::task;
namespace net = core::common::net;
namespace dnsclient = core::component::resolver::dnsclient;

void FakeDNSClient::Set(Answer a) {
  std::lock_guard l(mu_);
  answer_ = std::move(a);
}

void FakeDNSClient::AnswerA(std::vector<std::string> ips, uint32_t ttl) {
  // The lambda keeps its own copies, since it runs long after this call has returned.
  Set([ips, ttl](const Msg& q) -> core::Result<Msg> { return Reply(q, ips, ttl); });
}

void FakeDNSClient::AnswerRcode(int rcode) {
  Set([rcode](const Msg& q) -> core::Result<Msg> {
    Msg m;
    dns::MakeReply(m, q, rcode);
    return m;
  });
}

void FakeDNSClient::FailWith(core::Error e) {
  Set([e](const Msg&) -> core::Result<Msg> { return core::Fail(e); });
}

void FakeDNSClient::Hold(task::Event gate) {
  std::lock_guard l(mu_);
  gate_ = gate;
}

namespace {
// Wraps the wait in a task with a Result, so that WithContext can end it with the context. The
// event is taken by value and lives in the coroutine frame.
task::Task<core::Result<bool>> waitGate(task::Event e) {
  auto st = co_await e.Wait();
  if (!st) co_return core::Fail(st.error());
  co_return true;
}
}  // namespace

task::Task<core::Result<Msg>> FakeDNSClient::ExchangeContext(task::Context ctx, Msg m) {
  // Counted before any waiting, so Calls() includes exchanges that are still held or that fail
  // later.
  calls_.fetch_add(1);
  std::optional<task::Event> gate;
  Answer answer;
  {
    // The lock ends with this block because a mutex must not be held across co_await, which may
    // resume on another thread. An exchange already waiting keeps the answer copied here, even if
    // Set is called meanwhile.
    std::lock_guard l(mu_);
    gate = gate_;
    answer = answer_;
  }
  if (gate) {
    auto wait = waitGate(*gate);
    auto g = co_await task::WithContext(ctx, std::move(wait));
    if (!g) co_return core::Fail(g.error());
  }
  const uint16_t only = delayType_.load();
  // After SetDelay(50ms, 28) an AAAA query (28) sleeps, while an A query (1) goes straight on.
  if (int d = delayMs_.load(); d > 0 && (only == 0 || only == dns::QuestionType(m))) {
    auto st = co_await task::Sleep(ctx, std::chrono::milliseconds(d));
    if (!st) co_return core::Fail(st.error());
  }
  if (!answer) co_return core::Fail(core::Error("no answer configured"));
  co_return answer(m);
}

// The result is dereferenced unchecked, so the name must be one NewQuery accepts.
Msg Query(const std::string& name, uint16_t type) { return std::move(*dnsclient::NewQuery(name, type)); }

Msg Reply(const Msg& query, const std::vector<std::string>& ips, uint32_t ttl) {
  Msg m;
  dns::MakeReply(m, query, dnsclient::RcodeSuccess);
  const uint16_t type = dns::QuestionType(query);
  // Each text must be a valid IP address, as the parse result is used without a check.
  for (const auto& s : ips) dns::AppendAddressRR(m, query, type, *net::ParseIP(s), ttl);
  return m;
}

std::vector<std::string> AnswerTexts(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& [ip, ttl] : dns::AnswerAddrsWithTTL(m)) out.push_back(std::to_string(ttl) + " " + ip.to_string());
  return out;
}

std::vector<uint32_t> AllTTLs(const Msg& m) {
  std::vector<uint32_t> out;
  for (const ldns_rr_list* l : {ldns_pkt_answer(m.Raw()), ldns_pkt_authority(m.Raw()), ldns_pkt_additional(m.Raw())}) {
    // A section without a list is passed over.
    for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) out.push_back(ldns_rr_ttl(ldns_rr_list_rr(l, i)));
  }
  return out;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // pred is tested before the clock, so it runs at least once, even with a limit of zero, and once
  // more after the last sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support

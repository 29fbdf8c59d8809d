// Stand-ins for upstream DNS servers in tests of the resolver and the handler chain: a client
// that answers from a function, counts its exchanges and can be held back, and builders of
// queries and answers.
//
//   auto up = std::make_shared<testing_support::FakeDNSClient>("main");
//   up->AnswerA({"10.0.0.1"}, 300);                 // every A question: 10.0.0.1, TTL 300
//   auto r = dns::NewResolver(testing_support::WithMain({up}));
//   EXPECT_EQ(up->Calls(), 1);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/task/event.hpp"
#include "core/dns/client.hpp"
#include "core/dns/resolver.hpp"

namespace testing_support {

namespace dns = core::dns;
using core::dns::Msg;

class FakeDNSClient final : public dns::Client {
 public:
  using Answer = std::function<core::Result<Msg>(const Msg& query)>;
  explicit FakeDNSClient(std::string name) : name_(std::move(name)) {}

  void Set(Answer a);
  // Every question answered with these addresses (A or AAAA records by the question's type).
  void AnswerA(std::vector<std::string> ips, uint32_t ttl);
  // Every question answered with this response code and no records.
  void AnswerRcode(int rcode);
  // Every exchange fails with e.
  void FailWith(core::Error e);
  // Exchanges (of questions of type onlyType, when not 0) wait this long, or until their
  // context ends, before answering.
  void SetDelay(std::chrono::milliseconds d, uint16_t onlyType = 0) {
    delayType_ = onlyType;
    delayMs_ = static_cast<int>(d.count());
  }
  // Exchanges wait until the gate is set (or their context ends).
  void Hold(core::common::task::Event gate);
  int Calls() const { return calls_.load(); }

  std::string Address() override { return "fake://" + name_; }
  core::common::task::Task<core::Result<Msg>> ExchangeContext(core::common::task::Context ctx, Msg m) override;

 private:
  std::string name_;
  std::mutex mu_;
  Answer answer_;
  std::optional<core::common::task::Event> gate_;
  std::atomic<int> delayMs_{0};
  std::atomic<uint16_t> delayType_{0};
  std::atomic<int> calls_{0};
};

// A recursive query for name and type (EDNS0 record included).
Msg Query(const std::string& name, uint16_t type);
// A reply to query with the given addresses as records of the question's type and the TTL.
Msg Reply(const Msg& query, const std::vector<std::string>& ips, uint32_t ttl);
// The records of m's answer section as "TTL ADDRESS" texts.
std::vector<std::string> AnswerTexts(const Msg& m);
// The TTLs of every record of every section.
std::vector<uint32_t> AllTTLs(const Msg& m);

// Waits (up to limit) until pred holds; false when it never did.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testing_support

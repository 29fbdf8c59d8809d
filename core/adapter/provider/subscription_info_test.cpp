/*
 * Checks the parser against literal header texts and the fetch against a loopback HTTP server. The
 * server records the user agent of each request and adds the header only for agents in its answer
 * set, so a test decides which request succeeds by filling that set before it fetches. Fetch
 * results are two nested optionals: the outer one tells whether the callback ran, the inner one
 * whether the header had the expected form.
 */
#include "core/adapter/provider/subscription_info.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <mutex>
#include <set>

#include "core/common/format/format.hpp"
#include "testing/loopback_server.hpp"

namespace core::adapter::provider {
namespace {

TEST(SubscriptionInfo, ReadsTheHeaderForms) {
  struct Case {
    const char* header;
    std::optional<SubscriptionInfo> want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", SubscriptionInfo{1, 2, 3, 4}},
      {"Upload=1; DOWNLOAD=2; Total=3; Expire=4", SubscriptionInfo{1, 2, 3, 4}},
      {"upload=1; download=2; total=3", SubscriptionInfo{1, 2, 3, 0}},
      {"expire=9; upload=10; download=20; total=30", SubscriptionInfo{10, 20, 30, 9}},
      {"upload=1;download=2;total=3;expire=4", std::nullopt},
      {"", std::nullopt},
      {"upload=; download=2; total=3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = NewSubscriptionInfo(c.header);
    // A text of another form is not an error, so got must hold a result even in the rows that want
    // nullopt.
    ASSERT_TRUE(got) << c.header << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(SubscriptionInfo, NumberBeyondRangeIsAnError) {
  // The largest signed 64-bit value is 9223372036854775807, which this download figure exceeds.
  auto got = NewSubscriptionInfo("upload=1; download=12345678901234567890; total=3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "strconv.ParseInt: parsing \"12345678901234567890\": value out of range");
  // An expiry out of range fails the whole parse, although the three traffic figures are fine.
  EXPECT_FALSE(NewSubscriptionInfo("upload=1; download=2; total=3; expire=99999999999999999999"));
}

TEST(SubscriptionInfo, JsonKeysInFieldOrder) {
  EXPECT_EQ(boost::json::serialize(SubscriptionInfo{1, 2, 3, 4}.MarshalJSON()),
            R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
}

}  // namespace
}  // namespace core::adapter::provider

namespace core::adapter::provider {
namespace {

// Answers with the header only to the user agents it is given.
struct UserinfoServer {
  std::mutex mu;
  std::vector<std::string> agents;  // as requested, in order
  std::string header;
  std::set<std::string> answer;
  // Declared after the members its handler uses, so it is built last and destroyed first.
  testing_support::LoopbackServer server{[this](int fd, const std::string&) {
    std::string head = testing_support::ReadRequestHead(fd);
    std::string agent;
    if (auto at = head.find("User-Agent: "); at != std::string::npos) {
      // 12 is the length of "User-Agent: ". With the name at 20 and the line break at 37, 37 - 20
      // - 12 leaves the 5 characters of "vorla".
      agent = head.substr(at + 12, head.find("\r\n", at) - at - 12);
    }
    std::string extra;
    {
      std::lock_guard l(mu);
      agents.push_back(agent);
      // The blanks around the value make the fetch trim it, and the capitals make the header
      // lookup ignore case.
      if (answer.contains(agent)) extra = "Subscription-Userinfo:  " + header + " \r\n";
    }
    testing_support::WriteAll(fd, "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: 4\r\nConnection: close\r\n\r\nbody");
  }};
  std::string Url() { return Sprintf("http://127.0.0.1:%d/sub", server.Port()); }

  // Runs one fetch; the stored value, or nothing when nothing was stored.
  std::optional<std::optional<SubscriptionInfo>> Fetch() {
    std::optional<std::optional<SubscriptionInfo>> got;
    // Assigning an empty v still engages the outer optional, which sets a stored none apart from a
    // callback that never ran. RunSync returns after the fetch has ended, so the reference to got
    // stays valid.
    common::task::RunSync(fetchSubscriptionInfo(Url(), [&](std::optional<SubscriptionInfo> v) { got = v; }));
    return got;
  }
};

TEST(SubscriptionInfoFetch, AsksAgainWithTheSecondAgent) {
  UserinfoServer s;
  s.header = "upload=1; download=2; total=3; expire=4";
  s.answer = {"Quantumultx"};
  auto got = s.Fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ(s.agents, (std::vector<std::string>{"vorla", "Quantumultx"}));
}

TEST(SubscriptionInfoFetch, FirstAgentSufficesAndMissingHeadersStoreNothing) {
  UserinfoServer s;
  s.header = "upload=5; download=6; total=7";
  s.answer = {"vorla"};
  EXPECT_EQ(s.Fetch(), std::optional<std::optional<SubscriptionInfo>>(SubscriptionInfo{5, 6, 7, 0}));
  // Checked before the next fetch, because agents keeps growing over the life of the server.
  EXPECT_EQ(s.agents.size(), 1u);
  s.answer.clear();
  EXPECT_FALSE(s.Fetch()) << "no header: the stored figures stay";

  std::optional<std::optional<SubscriptionInfo>> got;
  // Relies on nothing listening on port 1, so that the connection fails.
  common::task::RunSync(fetchSubscriptionInfo("http://127.0.0.1:1/", [&](auto v) { got = v; }));
  EXPECT_FALSE(got) << "a failed request stores nothing";

  s.header = "upload=1;download=2;total=3";
  s.answer = {"vorla"};
  // std::in_place builds an outer optional that holds an empty inner one; a bare std::nullopt
  // would mean that nothing was stored.
  EXPECT_EQ(s.Fetch(), std::optional<std::optional<SubscriptionInfo>>(std::in_place, std::nullopt))
      << "another form stores none";
}

}  // namespace
}  // namespace core::adapter::provider

/*
 * Checks DNS message handling and the parsing of resolver settings without any network traffic.
 * Replies are made by cloning a query and adding records written as text, while malformed messages
 * are built byte by byte so that a single field is wrong. The message tests then look at what
 * Unpack, IsReplyTo and AnswerAddrs make of them. The last two tests feed text to ParseResolvConf
 * and compare servers, timeout and attempts.
 */
#include "core/component/resolver/dnsclient/msg.hpp"

#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/component/resolver/dnsclient/client.hpp"

namespace core::component::resolver::dnsclient {
namespace {

namespace net = common::net;

// A reply to query with the given answer records (zone-file lines).
Msg replyTo(const Msg& query, const std::vector<std::string>& answers) {
  // The clone brings the query's id and question along, so the result matches the query until a
  // test changes something.
  Msg r = query.Clone();
  ldns_pkt_set_qr(r.Raw(), true);
  for (const auto& line : answers) {
    ldns_rr* rr = nullptr;
    // No origin is given, so names in the lines are written in full, with the final dot. The
    // packet owns the record once it is pushed.
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << line;
    ldns_pkt_push_rr(r.Raw(), LDNS_SECTION_ANSWER, rr);
  }
  return r;
}

std::vector<std::string> texts(const std::vector<net::IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

TEST(DnsMsg, QueryRoundTripsThroughTheWire) {
  auto q = NewQuery("Example.ORG", TypeAAAA);
  ASSERT_TRUE(q) << q.error().Message();
  auto wire = q->Pack();
  ASSERT_TRUE(wire);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Id(), q->Id());
  EXPECT_FALSE(back->Response());
  auto question = back->FirstQuestion();
  ASSERT_TRUE(question);
  // The letter case given by the caller survives the wire; only the final dot is added.
  EXPECT_EQ(question->name, "Example.ORG.");
  EXPECT_EQ(question->type, TypeAAAA);
  EXPECT_EQ(question->klass, ClassINET);
  // Recursion is asked for and the EDNS0 payload size is advertised.
  EXPECT_TRUE(ldns_pkt_rd(back->Raw()));
  EXPECT_EQ(ldns_pkt_edns_udp_size(back->Raw()), EDNSPayloadSize);
}

TEST(DnsMsg, RejectsNamesItCannotEncodeAndBytesThatAreNoMessage) {
  // A label holds at most 63 bytes, so 64 is the shortest that must fail. The second name has an
  // empty label, and the junk is shorter than the 12-byte header.
  const std::string longLabel(64, 'a');
  EXPECT_FALSE(NewQuery(longLabel + ".test", TypeA));
  EXPECT_FALSE(NewQuery("a..test", TypeA));
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(Msg::Unpack(junk));
}

TEST(DnsMsg, MessagesWhoseFieldsLieAreRefused) {
  // A header: id 1, a reply, then the question, answer, authority and additional counts.
  auto header = [](uint16_t qd, uint16_t an) {
    return std::vector<uint8_t>{0, 1, 0x81, 0x80, uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
                                0, 0, 0,    0};
  };
  auto with = [](std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
    a.insert(a.end(), b);
    return a;
  };
  // The header fills bytes 0 to 11, so the question starts at offset 12, and 0xc0 followed by n is
  // a pointer to offset n. In the first case offset 12 points to 12; in the second, 12 points to
  // 14 and 14 back to 12. The third points to 255 in a message of 18 bytes. The last claims 65535
  // bytes of data where 4 follow.
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"a name that points at itself", with(header(1, 0), {0xc0, 12, 0, 1, 0, 1})},
      {"two names pointing at each other", with(header(1, 0), {0xc0, 14, 0xc0, 12, 0, 1, 0, 1})},
      {"a pointer past the end", with(header(1, 0), {0xc0, 0xff, 0, 1, 0, 1})},
      {"a label longer than what is left", with(header(1, 0), {63, 'a', 'b', 0, 0, 1, 0, 1})},
      {"counts beyond the records", with(header(1, 65535), {1, 'a', 0, 0, 1, 0, 1})},
      {"an answer whose data length lies",
       with(header(1, 1), {1, 'a', 0, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0xff, 0xff, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Msg::Unpack(c.wire)) << c.what;

  // The largest message there can be, every answer an address: read whole, at once.
  std::vector<uint8_t> big = with(header(1, 0), {1, 'a', 0, 0, 1, 0, 1});
  uint16_t answers = 0;
  // Header and question take 19 bytes and each answer 16, so 4094 answers fit, for 65523 bytes in
  // all.
  while (big.size() + 16 <= 65535) {
    // The name is a pointer to the question at offset 12. The counter fills the last two address
    // bytes, which makes every address different.
    big.insert(big.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, uint8_t(answers >> 8), uint8_t(answers)});
    ++answers;
  }
  // The answer count sits in bytes 6 and 7, high byte first, and is known only after the loop.
  big[6] = uint8_t(answers >> 8);
  big[7] = uint8_t(answers);
  // The time limit covers parsing and address collection together, so work that grows with the
  // square of the answer count would show up here.
  const auto start = std::chrono::steady_clock::now();
  auto msg = Msg::Unpack(big);
  ASSERT_TRUE(msg);
  EXPECT_EQ(AnswerAddrs(*msg).size(), answers);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(DnsMsg, ReplyMatchingComparesIdFlagAndQuestion) {
  auto q = NewQuery("a.test", TypeA);
  ASSERT_TRUE(q);
  EXPECT_TRUE(IsReplyTo(*q, replyTo(*q, {})));
  // Names compare without regard to case, as servers may echo them either way.
  auto upper = NewQuery("A.TEST", TypeA);
  // Each NewQuery draws its own id. Copying q's id leaves the name or the type as the only
  // difference under test.
  upper->SetId(q->Id());
  EXPECT_TRUE(IsReplyTo(*q, replyTo(*upper, {})));

  EXPECT_FALSE(IsReplyTo(*q, q->Clone())) << "a query is no reply";
  Msg otherId = replyTo(*q, {});
  // The cast wraps 65535 to 0, so the id differs for every starting value.
  otherId.SetId(static_cast<uint16_t>(q->Id() + 1));
  EXPECT_FALSE(IsReplyTo(*q, otherId));
  auto otherName = NewQuery("b.test", TypeA);
  otherName->SetId(q->Id());
  EXPECT_FALSE(IsReplyTo(*q, replyTo(*otherName, {})));
  auto otherType = NewQuery("a.test", TypeAAAA);
  otherType->SetId(q->Id());
  EXPECT_FALSE(IsReplyTo(*q, replyTo(*otherType, {})));
}

TEST(DnsMsg, AnswerAddressesFollowAliasesAndKeepToTheAskedType) {
  auto q = NewQuery("www.a.test", TypeA);
  ASSERT_TRUE(q);
  Msg r = replyTo(*q, {
                          "www.a.test. 60 IN CNAME edge.b.test.",
                          "edge.b.test. 60 IN CNAME node.c.test.",
                          "node.c.test. 60 IN A 10.0.0.1",
                          "node.c.test. 60 IN A 10.0.0.2",
                          "node.c.test. 60 IN AAAA 2001:db8::1",
                          "unrelated.test. 60 IN A 10.9.9.9",
                      });
  EXPECT_EQ(texts(AnswerAddrs(r)), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  auto q6 = NewQuery("node.c.test", TypeAAAA);
  // The owner differs from the question in letter case only and must still match.
  Msg r6 = replyTo(*q6, {"node.c.test. 60 IN A 10.0.0.1", "NODE.c.test. 60 IN AAAA 2001:db8::1"});
  EXPECT_EQ(texts(AnswerAddrs(r6)), (std::vector<std::string>{"2001:db8::1"}));
}

TEST(ResolvConf, ReadsServersAndOptions) {
  const auto c = ParseResolvConf(
      "# comment\n"
      "search example.org\n"
      "nameserver 10.0.0.53\n"
      "nameserver   fe80::1%eth0 ; scoped\n"
      "nameserver not-an-ip\n"
      "nameserver 2001:db8::53\n"
      "options ndots:2 timeout:3 attempts:9\n");
  // The line that is no address is skipped and the next one still counts; order is kept and IPv6
  // addresses are put in brackets before the port.
  EXPECT_EQ(c.servers, (std::vector<std::string>{"10.0.0.53:53", "[fe80::1]:53", "[2001:db8::53]:53"}));
  EXPECT_EQ(c.timeout, std::chrono::seconds(3));
  EXPECT_EQ(c.attempts, 5) << "attempts are capped as the C library caps them";
}

TEST(ResolvConf, WithoutServersAsksTheLocalMachine) {
  const auto c = ParseResolvConf("search example.org\n");
  // With no nameserver line both loopback addresses are expected, along with a timeout of 5
  // seconds and 2 attempts.
  EXPECT_EQ(c.servers, (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
  EXPECT_EQ(c.timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.attempts, 2);
}

}  // namespace
}  // namespace core::component::resolver::dnsclient

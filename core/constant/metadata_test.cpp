/*
 * Checks the connection record's texts, its UDP address, the copy made by Pure and the JSON
 * output, then the text forms of Chain and DelayHistory. Most cases come from record(), which
 * fills in only the destination and leaves the other fields at their defaults. JSON is compared as
 * whole strings, so a renamed, reordered or added key fails even if the values are right.
 */
#include "core/constant/metadata.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/constant/adapters.hpp"

namespace core::constant {
namespace {

// make_address throws on malformed text, so a mistyped literal fails the test instead of yielding
// an empty address.
net::IP ip(const char* s) { return boost::asio::ip::make_address(s); }

// NetWork is left at its default, TCP, so UDP tests must set it themselves.
MetadataPtr record(std::string host, std::optional<net::IP> dst, std::string port = "443") {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstIP = dst;
  m->DstPort = std::move(port);
  return m;
}

TEST(Metadata, DestinationTexts) {
  struct Case {
    MetadataPtr m;
    std::string str, remote;
    int atyp;
  };
  // The second row shows that a host hides a known address in both texts and in the address type.
  // The last row has neither, yet still counts as a domain name, with "<nil>" standing where the
  // host would be.
  std::vector<Case> cases = {
      {record("example.org", std::nullopt), "example.org", "example.org:443", AtypDomainName},
      {record("example.org", ip("1.2.3.4")), "example.org", "example.org:443", AtypDomainName},
      {record("", ip("2001:db8::1")), "2001:db8::1", "[2001:db8::1]:443", AtypIPv6},
      {record("", ip("10.0.0.1")), "10.0.0.1", "10.0.0.1:443", AtypIPv4},
      {record("", ip("::ffff:10.0.0.1")), "::ffff:10.0.0.1", "[::ffff:10.0.0.1]:443", AtypIPv6},
      {record("", std::nullopt), "<nil>", "<nil>:443", AtypDomainName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m->String(), c.str);
    EXPECT_EQ(c.m->RemoteAddress(), c.remote);
    EXPECT_EQ(c.m->AddrType(), c.atyp) << c.str;
  }
}

TEST(Metadata, ResolvedValidAndRuleHost) {
  auto m = record("", std::nullopt);
  EXPECT_FALSE(m->Resolved());
  EXPECT_FALSE(m->Valid());
  m->Host = "a.test";
  EXPECT_TRUE(m->Valid());
  EXPECT_FALSE(m->Resolved());
  EXPECT_EQ(m->RuleHost(), "a.test");
  m->SniffHost = "b.test";
  EXPECT_EQ(m->RuleHost(), "b.test");
  m->Host.clear();
  // With the host cleared, the address alone keeps the record valid; SniffHost is still set but
  // plays no part in Valid().
  m->DstIP = ip("1.1.1.1");
  EXPECT_TRUE(m->Resolved());
  EXPECT_TRUE(m->Valid());
}

TEST(Metadata, SourceDetail) {
  Metadata m;
  m.SrcIP = ip("127.0.0.1");
  m.SrcPort = "5000";
  EXPECT_EQ(m.SourceAddress(), "127.0.0.1:5000");
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000");
  // One record is changed step by step from here on, so each expected text depends on the
  // assignments before it; moving a block changes what it tests.
  m.Process = "app.exe";
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(app.exe)");
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(app.exe, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(uid=1000)");
  m.SrcIP = ip("::1");
  EXPECT_EQ(m.SourceDetail(), "[::1]:5000(uid=1000)");
  // Uid and SrcIP are still set from above, so this also shows that the inner type is tested
  // before the other fields.
  m.Type = Type::INNER;
  m.Process = "other";
  EXPECT_EQ(m.SourceDetail(), "vorla.zeph") << "the product name whatever the other fields hold";
}

TEST(Metadata, PureCopiesOnlyMappedOrHostsRecordsWithAnAddress) {
  struct Case {
    DNSMode mode;
    bool withIP;
    bool copied;
  };
  // A copy needs both conditions: a mapped or hosts mode, and an address. FakeIP with an address
  // is not copied and so keeps its host for the outbound.
  std::vector<Case> cases = {
      {DNSMode::Normal, true, false}, {DNSMode::FakeIP, true, false}, {DNSMode::Mapping, true, true},
      {DNSMode::Hosts, true, true},   {DNSMode::Hosts, false, false}, {DNSMode::Mapping, false, false},
  };
  for (const auto& c : cases) {
    auto m = record("example.org", c.withIP ? std::optional(ip("1.2.3.4")) : std::nullopt);
    m->DNSMode = c.mode;
    m->Process = "app";
    MetadataPtr p = Pure(m);
    // Compares pointers, not contents: a different pointer means that Pure made a new record.
    EXPECT_EQ(p != m, c.copied) << m->DNSMode.String() << " " << c.withIP;
    EXPECT_EQ(m->Host, "example.org") << "the record itself keeps its host";
    if (c.copied) {
      EXPECT_EQ(p->Host, "");
      EXPECT_EQ(p->DstIP, m->DstIP);
      EXPECT_EQ(p->Process, "app");
      EXPECT_EQ(p->DNSMode, c.mode);
    }
  }
}

TEST(Metadata, UDPAddr) {
  auto m = record("", ip("10.0.0.1"), "53");
  EXPECT_FALSE(m->UDPAddr()) << "a TCP record";
  m->NetWork = NetWork::UDP;
  ASSERT_TRUE(m->UDPAddr());
  EXPECT_EQ(m->UDPAddr()->addr, ip("10.0.0.1"));
  EXPECT_EQ(m->UDPAddr()->port, 53);
  m->DstIP.reset();
  EXPECT_FALSE(m->UDPAddr()) << "a UDP record without an address";

  struct Port {
    std::string text;
    uint16_t want;
  };
  // "0080" is plain decimal 80, as leading zeros do not mean octal. The sign and space rows give 0
  // because from_chars takes no plus sign, no minus for an unsigned type, and skips no whitespace.
  for (const auto& [text, want] : std::vector<Port>{
           {"65535", 65535}, {"0080", 80}, {"65536", 0}, {"-1", 0}, {"+1", 0}, {"", 0}, {"12a", 0}, {" 1", 0}}) {
    auto r = record("", ip("10.0.0.1"), text);
    r->NetWork = NetWork::UDP;
    EXPECT_EQ(r->UDPAddr()->port, want) << text;
  }

  // The "%1" suffix sets scope id 1 on the source address, so the zero checked below shows that
  // the zone was dropped while the sixteen address bytes stayed the same.
  auto v6 = record("", ip("fe80::1%1"), "53");
  v6->NetWork = NetWork::UDP;
  auto a = v6->UDPAddr();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->addr.is_v6());
  EXPECT_EQ(a->addr.to_v6().scope_id(), 0u) << "no zone";
  EXPECT_EQ(a->addr.to_v6().to_bytes(), ip("fe80::1").to_v6().to_bytes());
}

TEST(Metadata, JSONFormKeepsFieldOrder) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SOCKS5;
  m.SrcIP = ip("127.0.0.1");
  m.SrcPort = "5000";
  m.DstPort = "443";
  m.InIP = ip("::1");
  m.InPort = "7890";
  m.InName = "mixed";
  m.Host = "example.org";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "app.exe";
  m.ProcessPath = "C:\\app.exe";
  m.SpecialProxy = "p";
  m.SpecialRules = "r";
  m.RemoteDst = "93.184.216.34";
  m.SniffHost = "sniffed.example.org";
  // DstIP was left unset, so "destinationIP" appears as an empty string rather than being omitted.
  // The uid is a bare number, while the ports are quoted because the record stores them as text.
  EXPECT_EQ(boost::json::serialize(m.MarshalJSON()),
            R"({"network":"udp","type":"Socks5","sourceIP":"127.0.0.1","destinationIP":"","sourcePort":"5000",)"
            R"("destinationPort":"443","inboundIP":"::1","inboundPort":"7890","inboundName":"mixed",)"
            R"("host":"example.org","dnsMode":"fake-ip","uid":1000,"process":"app.exe",)"
            R"("processPath":"C:\\app.exe","specialProxy":"p","specialRules":"r",)"
            R"("remoteDestination":"93.184.216.34","sniffHost":"sniffed.example.org"})");

  Metadata empty;
  // value_from reaches MarshalJSON through the tag_invoke overload. A default record shows "tcp"
  // and "normal", the names of value 0, but "Unknown" for type, where 0 has no name.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(empty)),
            R"({"network":"tcp","type":"Unknown","sourceIP":"","destinationIP":"","sourcePort":"",)"
            R"("destinationPort":"","inboundIP":"","inboundPort":"","inboundName":"","host":"",)"
            R"("dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","sniffHost":""})");
}

TEST(Chain, StringAndLast) {
  struct Case {
    Chain chain;
    std::string str, last;
  };
  // Chains are stored leaf first. The text is the last element followed by the first in brackets,
  // so "group" vanishes from the three-element chain; a single element is printed without
  // brackets.
  std::vector<Case> cases = {
      {{}, "", ""},
      {{"A"}, "A", "A"},
      {{"leaf", "group"}, "group[leaf]", "leaf"},
      {{"leaf", "group", "outer"}, "outer[leaf]", "leaf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.String(), c.str);
    EXPECT_EQ(c.chain.Last(), c.last);
  }
}

TEST(DelayHistory, JSONForm) {
  using namespace std::chrono;
  auto base = sys_days(year{2024} / March / 1) + 12h + 3min + 4s;
  struct Case {
    system_clock::time_point t;
    uint16_t delay;
    std::string want;
  };
  // Trailing zeros of the fraction are cut, and a whole second has no fraction: 500ms gives ".5"
  // and 1200us gives ".0012", with its leading zeros kept. The 1969 row lies 750ms before the
  // epoch, so the seconds must round down to 23:59:59 with .25 left over; rounding toward zero
  // would land on 1970.
  std::vector<Case> cases = {
      {base, 0, R"({"time":"2024-03-01T12:03:04Z","delay":0})"},
      {base + 500ms, 120, R"({"time":"2024-03-01T12:03:04.5Z","delay":120})"},
      {base + 123456789ns, 65535, R"({"time":"2024-03-01T12:03:04.123456789Z","delay":65535})"},
      {base + 1200us, 1, R"({"time":"2024-03-01T12:03:04.0012Z","delay":1})"},
      {sys_days(year{1969} / December / 31) + 23h + 59min + 59s + 250ms, 7,
       R"({"time":"1969-12-31T23:59:59.25Z","delay":7})"},
  };
  for (const auto& c : cases) {
    DelayHistory h{.Time = c.t, .Delay = c.delay};
    EXPECT_EQ(boost::json::serialize(h.MarshalJSON()), c.want);
    // Both routes to JSON, the member and the generic conversion, have to give the same text.
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(h)), c.want);
  }
}

}  // namespace
}  // namespace core::constant

/*
 * Checks the records that the inbound builders produce, first through the two target parsers and
 * then through each builder. Tables of wire bytes and request targets cover both accepted
 * destinations and refused names. The builder tests use a loopback TCP pair where real addresses
 * matter, a pipe where there are none to parse, and a fake packet for UDP. The last test flips the
 * process-wide Fast Open switch and leaves it off again.
 */
#include "core/adapter/inbound/inbound.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>

#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "testing/conn_pair.hpp"

namespace core::adapter::inbound {
namespace {

namespace socks5 = transport::socks5;
using Bytes = std::vector<uint8_t>;

// Encodes "host:port" as SOCKS address bytes and copies them into a vector of their own. The text
// must parse, since the result is used unchecked.
Bytes wire(std::string_view hostport) {
  auto a = socks5::ParseAddr(hostport);
  return Bytes(a->Bytes().begin(), a->Bytes().end());
}

std::string ipOf(const std::optional<net::IP>& ip) { return ip ? ip->to_string() : "<none>"; }

TEST(InboundMetadata, SocksTargets) {
  struct Case {
    Bytes addr;
    std::string host, ip, port;
  };
  Bytes v6mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80};
  // 2001:db8::1 with the port bytes 1, 187, which is 256 + 187 = 443.
  Bytes v6{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187};
  // The last two rows, an unknown type 9 and an empty address, must leave host, IP and port all
  // unset.
  const Case cases[] = {
      {{1, 1, 2, 3, 4, 0, 80}, "", "1.2.3.4", "80"},
      {v6mapped, "", "1.2.3.4", "80"},
      {v6, "", "2001:db8::1", "443"},
      {wire("example.com.:8080"), "example.com", "<none>", "8080"},
      {wire("example.com...:1"), "example.com", "<none>", "1"},
      {{9, 1, 2, 3}, "", "<none>", ""},
      {{}, "", "<none>", ""},
  };
  for (const auto& c : cases) {
    auto m = parseSocksAddr(socks5::AddrView(c.addr));
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(ipOf(m.DstIP), c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
  // A name with bytes outside host-name characters names no host: the metadata is not valid.
  for (const std::string& bad :
       std::vector<std::string>{"a.test\r\nX-Injected: 1", "a b.test", "a.test/x", "user@a.test",
                                std::string("a\0b", 3), "caf\xc3\xa9.test", "a.test\x7f"}) {
    // The address is put together by hand: type 3, the length, the raw name bytes, then port 0,
    // 80. This way the bad bytes reach parseSocksAddr exactly as a client would send them.
    Bytes addr{3, static_cast<uint8_t>(bad.size())};
    for (char c : bad) addr.push_back(static_cast<uint8_t>(c));
    addr.push_back(0);
    addr.push_back(80);
    auto m = parseSocksAddr(socks5::AddrView(addr));
    EXPECT_EQ(m.Host, "") << bad;
    // The port has been set to 80 by now, so it is the missing host that makes the record invalid.
    EXPECT_FALSE(m.Valid()) << bad;
  }
  // 255 is the longest name a single length byte can announce, and 65535 fills both port bytes.
  // Any slip in the n + 4 length check or the port offset 2 + n shows up here.
  for (size_t len : {253, 254, 255}) {
    auto a = socks5::ParseAddr(std::string(len, 'n') + ":65535");
    ASSERT_TRUE(a);
    auto m = parseSocksAddr(*a);
    EXPECT_EQ(m.Host, std::string(len, 'n'));
    EXPECT_EQ(m.DstPort, "65535");
  }
}

// Builds a bare request header. The target goes in unchecked, so the table can hold CR LF and
// spaces.
HTTPRequest request(boost::beast::http::verb method, std::string target) {
  HTTPRequest r;
  r.method(method);
  r.target(target);
  return r;
}

TEST(InboundMetadata, HTTPTargets) {
  using boost::beast::http::verb;
  struct Case {
    verb method;
    std::string target, host, ip, port;
  };
  // For an IP target both host and ip are filled, with the brackets of IPv6 gone. A refused name
  // loses its host but keeps its port, the default 80 included.
  const Case cases[] = {
      {verb::connect, "[2001:db8::1]:443", "2001:db8::1", "2001:db8::1", "443"},
      {verb::connect, "example.com.:443", "example.com", "<none>", "443"},
      {verb::connect, "1.2.3.4:8443", "1.2.3.4", "1.2.3.4", "8443"},
      {verb::get, "http://example.com/index.html", "example.com", "<none>", "80"},
      {verb::get, "http://example.com:8080/", "example.com", "<none>", "8080"},
      {verb::get, "http://[::1]:81/x", "::1", "::1", "81"},
      {verb::get, "http://under_score.test/", "under_score.test", "<none>", "80"},
      // Refused names: no host, so the metadata is not valid.
      {verb::connect, "a.test\r\nX-Injected\r\n:443", "", "<none>", "443"},
      {verb::connect, "a b.test:443", "", "<none>", "443"},
      {verb::get, "http://a%0d%0ab.test/", "", "<none>", "80"},
  };
  for (const auto& c : cases) {
    // The request is a temporary, which is fine because parseHTTPAddr returns a record with its
    // own strings.
    auto m = parseHTTPAddr(request(c.method, c.target));
    EXPECT_EQ(m.Host, c.host) << c.target;
    EXPECT_EQ(ipOf(m.DstIP), c.ip) << c.target;
    EXPECT_EQ(m.DstPort, c.port) << c.target;
  }
}

// The three calls cover an IP destination, a name that replaces the IP, and a dst that cannot be
// split.
TEST(InboundMetadata, NewInner) {
  auto [a, b] = net::Pipe();
  auto byIP = NewInner(a, "1.2.3.4:80", "");
  auto m = byIP->Metadata();
  EXPECT_EQ(m->Type, constant::Type::INNER);
  EXPECT_EQ(m->Process, "vorla.zeph");
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  EXPECT_EQ(ipOf(m->DstIP), "1.2.3.4");
  EXPECT_EQ(m->DstPort, "80");
  EXPECT_TRUE(m->Host.empty());
  // NewInner does not look at the connection's addresses, so there is no source.
  EXPECT_FALSE(m->SrcIP);

  auto byName = NewInner(a, "1.2.3.4:80", "example.com")->Metadata();
  EXPECT_EQ(byName->Host, "example.com");
  EXPECT_FALSE(byName->DstIP);
  EXPECT_EQ(byName->DstPort, "80");

  // Without a colon there is no port to take, yet the name given separately is kept.
  auto unsplit = NewInner(a, "no-port", "example.com")->Metadata();
  EXPECT_EQ(unsplit->Host, "example.com");
  EXPECT_TRUE(unsplit->DstPort.empty());
}

TEST(InboundMetadata, NewSocketTakesBothEndsOfTheConnection) {
  auto [client, server] = testing_support::TcpPair();
  // The two WithInName additions set the same field, with another one between them, to show that
  // list order decides.
  auto ctx = NewSocket(*socks5::ParseAddr("example.org:443"), server, constant::Type::SOCKS5,
                       {WithInName("first"), WithSpecialRules("rules"), WithInName("second"), WithSpecialProxy("p")});
  auto m = ctx->Metadata();
  EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  EXPECT_EQ(m->Host, "example.org");
  EXPECT_EQ(m->DstPort, "443");
  EXPECT_EQ(m->InName, "second");  // the later addition wins
  EXPECT_EQ(m->SpecialRules, "rules");
  EXPECT_EQ(m->SpecialProxy, "p");
  EXPECT_EQ(ipOf(m->SrcIP), "127.0.0.1");
  // What the client calls its local address is what the server sees as the remote one, so the
  // source port is compared across the pair.
  EXPECT_EQ(m->SrcPort, std::to_string(client->LocalAddr().ip->port));
  EXPECT_EQ(ipOf(m->InIP), "127.0.0.1");
  EXPECT_EQ(m->InPort, std::to_string(server->LocalAddr().ip->port));
  EXPECT_NE(ctx->Conn(), nullptr);

  // A connection whose addresses do not parse still becomes a unit of work.
  auto [a, b] = net::Pipe();
  // The pipe's ends yield no IP, so source and inbound stay empty while the target is still filled
  // in.
  auto piped = NewSocket(*socks5::ParseAddr("1.2.3.4:80"), a, constant::Type::SOCKS4)->Metadata();
  EXPECT_FALSE(piped->SrcIP);
  EXPECT_TRUE(piped->SrcPort.empty());
  EXPECT_FALSE(piped->InIP);
  EXPECT_EQ(ipOf(piped->DstIP), "1.2.3.4");
}

TEST(InboundMetadata, NewHTTPAndNewHTTPS) {
  auto [client, server] = testing_support::TcpPair();
  net::Addr source{"tcp", net::AddrPort{*net::ParseIP("10.0.0.7"), 5555}, ""};
  auto plain = NewHTTP(*socks5::ParseAddr("example.org:80"), source, server)->Metadata();
  EXPECT_EQ(plain->Type, constant::Type::HTTP);
  EXPECT_EQ(ipOf(plain->SrcIP), "10.0.0.7");
  EXPECT_EQ(plain->SrcPort, "5555");
  EXPECT_EQ(ipOf(plain->InIP), "127.0.0.1");

  auto tunnel = NewHTTPS(request(boost::beast::http::verb::connect, "example.org:443"), server, {WithInName("mixed")})
                    ->Metadata();
  EXPECT_EQ(tunnel->Type, constant::Type::HTTPS);
  EXPECT_EQ(tunnel->Host, "example.org");
  EXPECT_EQ(tunnel->DstPort, "443");
  EXPECT_EQ(tunnel->InName, "mixed");
  // NewHTTPS takes no source argument and so reports the connection's own peer.
  EXPECT_EQ(ipOf(tunnel->SrcIP), "127.0.0.1");
}

// Implements UDPPacketInAddr next to UDPPacket, so the dynamic_cast in NewPacket succeeds and the
// inbound address reaches the record. The two addresses differ in IP and port, so a mix-up of
// source and inbound would fail the test.
class fakePacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { dropped = true; }
  net::Addr LocalAddr() const override { return {"udp", net::AddrPort{*net::ParseIP("192.0.2.1"), 4000}, ""}; }
  // Reports the whole buffer as written without sending anything.
  common::task::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort) override {
    co_return b.size();
  }
  net::Addr InAddr() const override { return {"udp", net::AddrPort{*net::ParseIP("127.0.0.1"), 7890}, ""}; }
  // Public so that the test can see whether Drop on the adapter reached this packet.
  bool dropped = false;

 private:
  // A list with one element, so Data() is one byte long.
  Bytes data_{'q'};
};

TEST(InboundMetadata, NewPacket) {
  auto packet = std::make_shared<fakePacket>();
  auto p = NewPacket(*socks5::ParseAddr("[2001:db8::2]:53"), packet, constant::Type::SOCKS5, {WithInName("udp-in")});
  auto m = p->Metadata();
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(ipOf(m->DstIP), "2001:db8::2");
  EXPECT_EQ(ipOf(m->SrcIP), "192.0.2.1");
  EXPECT_EQ(m->SrcPort, "4000");
  EXPECT_EQ(ipOf(m->InIP), "127.0.0.1");
  EXPECT_EQ(m->InPort, "7890");
  EXPECT_EQ(m->InName, "udp-in");
  EXPECT_EQ(p->Data().size(), 1u);
  // The adapter must pass the call on to the packet it wraps, which the test still holds through
  // its own shared_ptr.
  p->Drop();
  EXPECT_TRUE(packet->dropped);
}

TEST(InboundMetadata, ParseAddr) {
  auto none = parseAddr(net::Addr{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nil addr");
  // No ready IP here, so parseAddr has to fall back to the text form and strip the brackets.
  auto text = parseAddr(net::Addr{"tcp", std::nullopt, "[::1]:80"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first.to_string(), "::1");
  EXPECT_EQ(text->second, "80");
  // The text splits well, but its host is a name and not an IP.
  EXPECT_FALSE(parseAddr(net::Addr{"tcp", std::nullopt, "example.org:80"}));
}

TEST(InboundListen, FastOpenSwitch) {
  // Holds only while nothing earlier in the same process has switched it on.
  EXPECT_FALSE(Tfo());  // off until a configuration switches it on
  // Ending with false puts the switch back to its starting value for tests that run later.
  for (bool on : {true, false}) {
    SetTfo(on);
    EXPECT_EQ(Tfo(), on);
  }
}

}  // namespace
}  // namespace core::adapter::inbound

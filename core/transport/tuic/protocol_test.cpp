// The TUIC command format: the byte vectors of each command, reading from datagrams and from
// streams that deliver a command in pieces, and the address forms.
#include "core/transport/tuic/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/task/runtime.hpp"
#include "testing/script_conn.hpp"

namespace core::transport::tuic {
namespace {

using common::task::RunSync;
using testing_support::ScriptConn;
using Bytes = std::vector<uint8_t>;

// Works for each command and for Address, as all of them have the same AppendTo.
template <class T>
Bytes encode(const T& cmd) {
  Bytes out;
  cmd.AppendTo(out);
  return out;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// Checks the domain form in both directions: length 0x0B for the 11-byte name, then port 443 as 01
// BB.
TEST(TuicCodec, ConnectWithDomain) {
  const std::string host = "example.org";  // 11 bytes
  constant::Metadata m;
  m.Host = host;
  m.DstPort = "443";
  auto a = NewAddress(m);
  ASSERT_TRUE(a);
  Bytes want = {0x04, 0x01, 0x00, 0x0B};
  want.insert(want.end(), host.begin(), host.end());
  want.insert(want.end(), {0x01, 0xBB});
  Bytes got = encode(Connect{*a});
  EXPECT_EQ(got, want);
  // BytesLen counts the address alone: 1 type byte, 12 bytes of ADDR and 2 of port make 15, while
  // the whole command has 17 with its head.
  EXPECT_EQ(a->BytesLen(), want.size() - 2);
  EXPECT_EQ(a->String(), "example.org:443");

  SpanReader r(got);
  auto c = RunSync(ReadConnect(r));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ADDR, *a);
  // The reader must stop exactly at the end of the command, since on a stream the next bytes
  // belong to the relayed data.
  EXPECT_TRUE(r.Rest().empty());
}

TEST(TuicCodec, PacketBytesAndRoundTrip) {
  Packet p{1, NewAddressAddrPort({net::IPv4({1, 2, 3, 4}), 53}), {'a', 'b', 'c'}};
  Bytes want = {0x04, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x01,
                0x01, 0x02, 0x03, 0x04, 0x00, 0x35, 'a',  'b',  'c'};
  Bytes got = encode(p);
  EXPECT_EQ(got, want);
  // 4 address bytes, 3 data bytes and 11 fixed ones: head 2, association 4, length 2, address type
  // 1, port 2.
  EXPECT_EQ(p.BytesLen(), 18u);

  // Bytes after the data are ignored (left unread).
  got.push_back(0xEE);
  SpanReader r(got);
  auto back = RunSync(ReadPacket(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ASSOC_ID, 1u);
  EXPECT_EQ(back->DATA, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(back->ADDR.String(), "1.2.3.4:53");
  EXPECT_EQ(r.Rest().size(), 1u);

  // A datagram cut inside the data fails short.
  Bytes cut(want.begin(), want.end() - 1);
  SpanReader rc(cut);
  auto bad = RunSync(ReadPacket(rc));
  ASSERT_FALSE(bad);
  // LEN still says 3 but only 2 data bytes remain, so ReadFull ends part way.
  EXPECT_EQ(bad.error(), common::errors::ErrUnexpectedEOF);
}

TEST(TuicCodec, OtherCommandsBytes) {
  Authenticate auth;
  // Distinct values at each position make a shifted or reordered token show up.
  for (size_t i = 0; i < kTokenLen; ++i) auth.TKN[i] = static_cast<uint8_t>(i);
  Bytes a = encode(auth);
  ASSERT_EQ(a.size(), 34u);
  EXPECT_EQ(a[0], 0x04);
  EXPECT_EQ(a[1], 0x00);
  // The token starts at index 2, so its last byte, 31, sits at index 33.
  EXPECT_EQ(a[33], 31);
  // Four different bytes prove the big-endian order of the association id.
  EXPECT_EQ(encode(Dissociate{0x01020304}), (Bytes{0x04, 0x03, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(encode(Response{kRepFailed}), (Bytes{0x04, 0xFF, 0xFF}));
  Bytes hb;
  AppendHeartbeat(hb);
  EXPECT_EQ(hb, (Bytes{0x04, 0x04}));

  SpanReader ra(a);
  // Head and body are read separately here, the way the server does it for unidirectional streams.
  auto head = RunSync(ReadCommandHead(ra));
  ASSERT_TRUE(head);
  auto back = RunSync(ReadAuthenticateWithHead(*head, ra));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TKN, auth.TKN);

  Bytes d = encode(Dissociate{7});
  SpanReader rd(d);
  head = RunSync(ReadCommandHead(rd));
  ASSERT_TRUE(head);
  auto dis = RunSync(ReadDissociateWithHead(*head, rd));
  ASSERT_TRUE(dis);
  EXPECT_EQ(dis->ASSOC_ID, 7u);
}

// Covers a reply arriving whole, byte by byte and cut short. One byte of head ends as "unexpected
// EOF" because ReadFull had begun; a full head without its reply byte ends as plain "EOF", since
// that byte is a read of its own.
TEST(TuicCodec, ResponseFromStreamInPieces) {
  struct Case {
    std::vector<ScriptConn::Step> script;
    int rep;  // -1: fails
    std::string err;
  } cases[] = {
      {{std::string("\x04\xFF\x00", 3)}, 0x00, ""},
      {{std::string("\x04", 1), std::string("\xFF", 1), std::string("\xFF", 1)}, 0xFF, ""},
      {{std::string("\x04\xFF\x07", 3)}, 0x07, ""},
      {{std::string("\x04", 1)}, -1, "unexpected EOF"},
      {{std::string("\x04\xFF", 2)}, -1, "EOF"},
      {{std::string("\x04\x01\x00", 3)}, -1, "error command type: Connect"},
  };
  for (const auto& c : cases) {
    ScriptConn conn(c.script);
    net::BufferedReader br(conn);
    ConnReader r(br);
    auto rep = RunSync(ReadResponse(r));
    if (c.rep < 0) {
      ASSERT_FALSE(rep) << c.err;
      EXPECT_EQ(rep.error().Message(), c.err);
    } else {
      ASSERT_TRUE(rep) << rep.error().Message();
      EXPECT_EQ(rep->REP, c.rep);
      // Only 0 counts as success: 0x07 is read without error yet is not a success.
      EXPECT_EQ(rep->Succeeded(), c.rep == 0);
    }
  }
}

TEST(TuicCodec, TypeAndVersionChecks) {
  // The version is not tested.
  Bytes v5 = {0x05, 0x01, 0x01, 127, 0, 0, 1, 0x00, 0x50};
  SpanReader r5(v5);
  auto c = RunSync(ReadConnect(r5));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ADDR.String(), "127.0.0.1:80");

  // A Packet head given to ReadConnect fails without reading the body.
  Bytes pk = {0x04, 0x02, 0x01};
  SpanReader rp(pk);
  auto bad = RunSync(ReadConnect(rp));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error command type: Packet");
  // Of the three bytes only the head was taken; the 0x01 behind it is still there.
  EXPECT_EQ(rp.Rest().size(), 1u);

  EXPECT_EQ(String(static_cast<CommandType>(0x07)), "UnknowCommand: 0x7");
  EXPECT_EQ(String(CommandType::Response), "Response");
}

TEST(TuicCodec, AddressForms) {
  // An unknown type carries no address bytes, only a port.
  Bytes unk = {0xFF, 0x12, 0x34};
  SpanReader ru(unk);
  auto a = RunSync(ReadAddress(ru));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TYPE, 0xFF);
  EXPECT_TRUE(a->ADDR.empty());
  EXPECT_EQ(a->PORT, 0x1234);
  // SOCKS type 0 marks an address whose TUIC type has no counterpart.
  EXPECT_EQ(a->SocksAddr().Bytes()[0], 0);

  // Each row goes through NewAddress. The mapped IPv6 address must stay IPv6, a host wins over an
  // IP, port "x" becomes 0, and a host holding ':' stays a domain but prints in brackets.
  struct Case {
    std::string host, ip, port;
    uint8_t type;
    std::string str;
    Bytes socks;
  } cases[] = {
      {"", "10.0.0.1", "8080", kAddrIPv4, "10.0.0.1:8080", {0x01, 10, 0, 0, 1, 0x1F, 0x90}},
      {"",
       "::ffff:10.0.0.1",
       "1",
       kAddrIPv6,
       "[::ffff:10.0.0.1]:1",
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 1}},
      {"a.b", "10.0.0.1", "x", kAddrDomain, "a.b:0", {0x03, 3, 'a', '.', 'b', 0, 0}},
      {"", "", "53", kAddrDomain, ":53", {0x03, 0, 0, 53}},
      {"fe80::1", "", "443", kAddrDomain, "[fe80::1]:443", {}},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    // An empty ip leaves DstIP unset, which is what sends the row with neither host nor IP to the
    // domain form.
    if (!c.ip.empty()) m.DstIP = *net::ParseIP(c.ip);
    m.DstPort = c.port;
    auto got = NewAddress(m);
    ASSERT_TRUE(got) << c.str;
    EXPECT_EQ(got->TYPE, c.type) << c.str;
    EXPECT_EQ(got->String(), c.str);
    // An empty socks means the row does not check the SOCKS form.
    if (!c.socks.empty()) {
      auto socks = got->SocksAddr();
      EXPECT_EQ(text(Bytes(socks.Bytes().begin(), socks.Bytes().end())), text(c.socks)) << c.str;
    }
    // The encoded address must read back equal, including the length byte kept in ADDR.
    Bytes wire = encode(*got);
    SpanReader r(wire);
    auto back = RunSync(ReadAddress(r));
    ASSERT_TRUE(back) << c.str;
    EXPECT_EQ(*back, *got) << c.str;
  }

  auto v6 = NewAddressAddrPort({*net::ParseIP("2001:db8::1"), 53});
  EXPECT_EQ(v6.TYPE, kAddrIPv6);
  ASSERT_TRUE(v6.UDPAddr());
  EXPECT_EQ(v6.UDPAddr()->String(), "[2001:db8::1]:53");

  constant::Metadata longName;
  // One byte more than the length byte can express; 255 is the longest name accepted.
  longName.Host = std::string(256, 'a');
  EXPECT_FALSE(NewAddress(longName));
}

}  // namespace
}  // namespace core::transport::tuic

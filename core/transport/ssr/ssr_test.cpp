// ShadowsocksR primitives, obfs first writes and the protocol framings, checked against the
// layouts they must produce and against a serving side built from the same rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/ssr/obfs/obfs.hpp"
#include "core/transport/ssr/protocol/auth.hpp"
#include "core/transport/ssr/protocol/chain.hpp"
#include "core/transport/ssr/protocol/protocol.hpp"
#include "core/transport/ssr/tools/tools.hpp"
#include "testing/conn_contract.hpp"

namespace core::transport::ssr {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(SSRTools, XorShift128PlusSeeds) {
  tools::XorShift128Plus r;
  Bytes zero(16, 0);
  r.InitFromBin(zero);
  EXPECT_EQ(r.Next(), 0u);
  EXPECT_EQ(r.Next(), 0u);

  Bytes seed = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  r.InitFromBin(seed);
  EXPECT_EQ(r.Next(), (uint64_t{1} << 23) + 69);
  EXPECT_EQ(r.S0(), 2u);
  EXPECT_EQ(r.S1(), (uint64_t{1} << 23) + 67);

  // The length lands in the caller's first two bytes, then seeds.
  Bytes lseed(16, 9);
  tools::XorShift128Plus a, b;
  a.InitFromBinAndLength(lseed, 0x1234);
  EXPECT_EQ(lseed[0], 0x34);
  EXPECT_EQ(lseed[1], 0x12);
  b.InitFromBin(lseed);
  for (int i = 0; i < 4; ++i) (void)b.Next();
  EXPECT_EQ(a.Next(), b.Next());

  // A short seed is padded with zeros.
  Bytes ten(10, 5), padded(16, 0);
  std::copy(ten.begin(), ten.end(), padded.begin());
  a.InitFromBin(ten);
  b.InitFromBin(padded);
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(SSRObfs, HTTPFirstWrite) {
  obfs::Base base{"srv.example", 8080, Bytes(16, 1), 16, ""};
  // 100 bytes: 100 - 46 is not above 64, so all of it is URL-encoded.
  auto small = counting(100);
  auto req = obfs::httpRequest(base, false, small);
  ASSERT_EQ(req.substr(0, 5), "GET /");
  EXPECT_EQ(req.find(" HTTP/1.1\r\nHost: srv.example:8080\r\n"), 5 + 300);
  EXPECT_NE(req.find("User-Agent: Mozilla/5.0"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
  // 200 bytes: 46 to 110 encoded, the rest raw after the header.
  auto big = counting(200);
  for (int i = 0; i < 20; ++i) {
    req = obfs::httpRequest(base, true, big);
    ASSERT_EQ(req.substr(0, 6), "POST /");
    size_t encoded = (req.find(" HTTP/1.1") - 6) / 3;
    EXPECT_GE(encoded, 46u);
    EXPECT_LE(encoded, 110u);
    EXPECT_NE(req.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
    std::string tail = req.substr(req.size() - (200 - encoded));
    EXPECT_EQ(Bytes(tail.begin(), tail.end()), Bytes(big.begin() + static_cast<ptrdiff_t>(encoded), big.end()));
  }
  // Hosts and a custom header from the parameter; port 80 adds no port.
  obfs::Base custom{"srv.example", 80, {}, 0, "a.example,b.example#X-One: 1\\nX-Two: 2"};
  req = obfs::httpRequest(custom, false, counting(5));
  EXPECT_TRUE(req.find("Host: a.example\r\n") != std::string::npos ||
              req.find("Host: b.example\r\n") != std::string::npos);
  EXPECT_NE(req.find("\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"), std::string::npos);
  EXPECT_EQ(req.find("User-Agent"), std::string::npos);
}

TEST(SSRObfs, Registry) {
  obfs::Base base{"s", 1, Bytes(16), 16, ""};
  for (auto name : {"plain", "http_simple", "http_post", "random_head"}) {
    auto o = obfs::PickObfs(name, base);
    ASSERT_TRUE(o) << name;
    EXPECT_EQ(o->second, 0);
  }
  EXPECT_EQ(obfs::PickObfs("http-simple", base).error().Message(), "Obfs http-simple not supported");
  EXPECT_EQ(obfs::PickObfs("tls1.2_ticket_auth", base)->second, 5);
  EXPECT_EQ(obfs::PickObfs("tls1.2_ticket_fastauth", base)->second, 5);
}

// The ClientHello of a ticket connection, and what a bad server flight does to the read.
TEST(SSRObfs, TLS12TicketHelloAndServerChecks) {
  struct Case {
    std::string host, param, sni;
    size_t flight;  // bytes of garbage the server answers with
    const char* err;
  } cases[] = {
      {"192.0.2.1", "", "", 75, "tls1.2_ticket_auth too short data"},
      {"srv.example", "cdn.example", "cdn.example", 200, "tls1.2_ticket_auth hmac verifying failed"},
      {"srv.example", "", "srv.example", 76, "tls1.2_ticket_auth hmac verifying failed"},
  };
  for (const auto& c : cases) {
    obfs::Base base{c.host, 443, Bytes(16, 9), 16, c.param};
    auto o = obfs::PickObfs("tls1.2_ticket_auth", base);
    ASSERT_TRUE(o);
    auto [a, b] = common::net::Pipe();
    auto conn = o->first->StreamConn(a);
    auto r = common::task::RunSync([](common::net::ConnPtr conn, common::net::ConnPtr peer,
                                      size_t flight) -> common::task::Task<Result<std::string>> {
      Bytes payload(3, 7);
      auto w = co_await conn->Write(payload);
      if (!w) co_return Fail(w.error());
      Bytes hello(4096);
      auto n = co_await peer->Read(hello);
      if (!n) co_return Fail(n.error());
      hello.resize(*n);
      // The server name extension: type 0, then lengths, then the name.
      std::string sni = "?";
      for (size_t i = 0; i + 9 < hello.size(); ++i) {
        if (hello[i] == 0 && hello[i + 1] == 0 && hello[i + 6] == 0 &&
            (size_t{hello[i + 2]} << 8 | hello[i + 3]) == (size_t{hello[i + 7]} << 8 | hello[i + 8]) + 5) {
          size_t len = size_t{hello[i + 7]} << 8 | hello[i + 8];
          sni = std::string(hello.begin() + static_cast<ptrdiff_t>(i + 9),
                            hello.begin() + static_cast<ptrdiff_t>(i + 9 + len));
          break;
        }
      }
      Bytes answer(flight, 0x16);
      (void)co_await peer->Write(answer);
      Bytes buf(64);
      auto got = co_await conn->Read(buf);
      if (got) co_return Fail("a bad flight was accepted");
      co_return sni + "|" + got.error().Message();
    }(conn, b, c.flight));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.sni + "|" + c.err);
  }
}

TEST(SSRProtocol, FirstWriteSplitAndRegistry) {
  struct Case {
    Bytes head;
    size_t size;
    size_t lo, hi;
  } cases[] = {
      {{1, 127, 0, 0, 1}, 100, 7, 38},  // IPv4
      {{3, 12}, 100, 16, 47},           // a 12-byte domain
      {{4}, 100, 19, 50},               // IPv6 (one byte: still by its type)
      {{5, 9}, 100, 30, 61},            // anything else
      {{0x13, 1}, 100, 4 + 1, 36},      // only the low three bits count: 3, a 1-byte domain
      {{1}, 1, 1, 1},                   // shorter than the head
      {{3, 12}, 20, 16, 20},            // the whole write when shorter
  };
  for (const auto& c : cases) {
    Bytes b = c.head;
    b.resize(c.size, 0xAA);
    for (int i = 0; i < 50; ++i) {
      size_t n = protocol::getDataLength(b);
      EXPECT_GE(n, c.lo);
      EXPECT_LE(n, c.hi);
    }
  }
  EXPECT_EQ(protocol::PickProtocol("auth_sha2", {}).error().Message(), "protocol auth_sha2 not supported");
  EXPECT_TRUE(protocol::PickProtocol("origin", {}));
}

// A client instance and a serving instance of one framing: what one encodes, the other decodes.
template <class P>
void roundTrip(P& client, P& server, const Bytes& data, std::vector<size_t>* chunkLengths, bool bigEndianLength) {
  Bytes wire;
  ASSERT_TRUE(client.Encode(wire, data));
  for (size_t pos = 0; chunkLengths && pos + 2 <= wire.size();) {
    size_t L = bigEndianLength ? (size_t{wire[pos]} << 8 | wire[pos + 1]) : tools::U16LE(&wire[pos]);
    chunkLengths->push_back(L);
    pos += L;
  }
  // Fed in two uneven pieces: the split chunk decodes after the second.
  Bytes decoded, undecoded(wire.begin(), wire.begin() + 5000);
  ASSERT_TRUE(server.Decode(decoded, undecoded));
  undecoded.insert(undecoded.end(), wire.begin() + 5000, wire.end());
  ASSERT_TRUE(server.Decode(decoded, undecoded));
  EXPECT_TRUE(undecoded.empty());
  EXPECT_EQ(decoded, data);
}

TEST(SSRProtocol, AuthSHA1V4Chunks) {
  auto base = std::make_shared<const protocol::Base>(protocol::Base{Bytes(16, 3), 0, ""});
  protocol::authSHA1V4 client(base, {}, Bytes(16, 4)), server(base, {}, {});
  client.SkipHeader();
  std::vector<size_t> lengths;
  roundTrip(client, server, counting(20000), &lengths, true);
  // 8100, 8100 and 3800 payload bytes, each with a one-byte random block (over 1200 bytes).
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], 8100u + 9);
  EXPECT_EQ(lengths[2], 3800u + 9);

  // The first write of a connection opens with the authentication chunk, even when empty.
  protocol::authSHA1V4 fresh(base, {}, Bytes(16, 4));
  Bytes auth;
  ASSERT_TRUE(fresh.Encode(auth, {}));
  // Length, CRC, a random block of one byte at least, time and ids, HMAC: 29 bytes at least.
  ASSERT_GE(auth.size(), 29u);
  EXPECT_EQ(size_t{auth[0]} << 8 | auth[1], auth.size());
}

TEST(SSRProtocol, BrokenChunksFailAndDeliverNothing) {
  auto base = std::make_shared<const protocol::Base>(protocol::Base{Bytes(16, 3), 0, ""});
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* err;
  } cases[] = {
      {"length 6",
       [](Bytes& w) {
         w[0] = 0;
         w[1] = 6;
         uint32_t crc = tools::CRC32({w.data(), 2});
         w[2] = static_cast<uint8_t>(crc);
         w[3] = static_cast<uint8_t>(crc >> 8);
       },
       "auth_sha1_v4 decode data wrong length"},
      {"crc", [](Bytes& w) { w[2] ^= 1; }, "auth_sha1_v4 decode data wrong crc32"},
      {"payload byte", [](Bytes& w) { w[w.size() - 6] ^= 1; }, "auth_sha1_v4 decode data wrong adler32"},
  };
  for (const auto& c : cases) {
    protocol::authSHA1V4 client(base, {}, {}), server(base, {}, {});
    client.SkipHeader();
    Bytes wire;
    ASSERT_TRUE(client.Encode(wire, counting(3000)));
    c.damage(wire);
    Bytes decoded;
    auto st = server.Decode(decoded, wire);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_TRUE(decoded.empty()) << c.what;
  }
}

TEST(SSRProtocol, AuthAES128UserAndChunks) {
  for (bool sha1 : {false, true}) {
    protocol::Base b{Bytes(16, 3), 5, "1234:secret"};
    auto user = protocol::parseUserData(b, sha1);
    EXPECT_EQ(tools::U32LE(user->userID), 1234u);
    auto sha = tools::SHA1Sum(protocol::bytesOf("secret"));
    auto md5 = tools::MD5Sum(protocol::bytesOf("secret"));
    auto digest = sha1 ? Bytes(sha.begin(), sha.end()) : Bytes(md5.begin(), md5.end());
    EXPECT_EQ(user->userKey, digest);
    // Letters before the colon: the proxy key.
    protocol::Base wrong{Bytes(16, 3), 5, "abc:secret"};
    EXPECT_EQ(protocol::parseUserData(wrong, sha1)->userKey, Bytes(16, 3));

    auto base = std::make_shared<const protocol::Base>(b);
    protocol::authAES128 client(base, {}, user, sha1, {}), server(base, {}, user, sha1, {});
    client.SkipHeader();
    // Counters 1, 2, ... per direction: three writes decode in order; a fourth chunk decoded
    // with the wrong counter (replayed) fails.
    Bytes all, replay;
    for (int i = 0; i < 3; ++i) {
      Bytes wire;
      ASSERT_TRUE(client.Encode(wire, counting(1451)));
      if (i == 0) replay = wire;
      Bytes decoded;
      ASSERT_TRUE(server.Decode(decoded, wire));
      EXPECT_EQ(decoded, counting(1451));
    }
    Bytes decoded;
    auto st = server.Decode(decoded, replay);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "auth_aes128 decode data wrong mac");

    // Datagrams: a server reply signed with the proxy key opens; 3 bytes are too short.
    Bytes reply = counting(10);
    auto sig = client.Hmac(b.Key, reply);
    reply.insert(reply.end(), sig.begin(), sig.begin() + 4);
    auto payload = client.DecodePacket(reply);
    ASSERT_TRUE(payload);
    EXPECT_EQ(Bytes(payload->begin(), payload->end()), counting(10));
    EXPECT_EQ(client.DecodePacket(Bytes(3)).error().Message(), "auth_aes128 decode data wrong length");
    reply[0] ^= 1;
    EXPECT_EQ(client.DecodePacket(reply).error().Message(), "auth_aes128 decode data wrong checksum");
  }
}

TEST(SSRProtocol, AuthChainHeaderPaddingAndLists) {
  auto base = std::make_shared<const protocol::Base>(protocol::Base{Bytes(16, 3), 4, "7:plain-text-key"});
  auto user = protocol::parseChainUserData(*base, "auth_chain_a");
  EXPECT_EQ(user->userKey,
            Bytes(protocol::bytesOf("plain-text-key").begin(), protocol::bytesOf("plain-text-key").end()));
  EXPECT_EQ(tools::U32LE(user->userID), 7u);

  // The 36-byte header, then at once a data chunk: 2 + 0 + r + 2 for an empty first write.
  protocol::authChain a(base, {}, user, false, Bytes(16, 1));
  Bytes out;
  ASSERT_TRUE(a.Encode(out, {}));
  ASSERT_GE(out.size(), 36u + 4);

  // Above 1440 bytes there is no padding (auth_chain_b: from 1440 on).
  protocol::authChain::Hash prev{};
  tools::XorShift128Plus rng;
  EXPECT_EQ(a.randDataLength(1441, prev, rng), 0u);
  protocol::authChain b(base, {}, user, true, Bytes(16, 1));
  EXPECT_EQ(b.randDataLength(1440, prev, rng), 0u);
  // Both ends agree on the padding for the same signature and length.
  protocol::authChain::Hash p1{}, p2{};
  p1.fill(5);
  p2.fill(5);
  tools::XorShift128Plus r1, r2;
  EXPECT_EQ(a.randDataLength(300, p1, r1), a.randDataLength(300, p2, r2));

  // auth_chain_b's size lists depend on the key alone.
  protocol::authChain b2(base, {}, user, true, {});
  EXPECT_EQ(b.SizeList1(), b2.SizeList1());
  EXPECT_EQ(b.SizeList2(), b2.SizeList2());
  EXPECT_GE(b.SizeList1().size(), 4u);
  EXPECT_LE(b.SizeList1().size(), 11u);
  EXPECT_GE(b.SizeList2().size(), 8u);
  EXPECT_LE(b.SizeList2().size(), 23u);
  for (auto v : b.SizeList2()) EXPECT_LT(v, 1440);
  auto other = std::make_shared<const protocol::Base>(protocol::Base{Bytes(16, 4), 4, ""});
  protocol::authChain b3(other, {}, user, true, {});
  EXPECT_NE(b.SizeList1(), b3.SizeList1());

  EXPECT_EQ(a.DecodePacket(Bytes(8)).error().Message(), "auth_chain decode data wrong length");
  Bytes pkt;
  ASSERT_TRUE(a.EncodePacket(pkt, protocol::bytesOf("datagram")));
  // The check is one byte of an HMAC, so a changed body passes it once in 256 tries: a changed
  // check byte never does.
  pkt.back() ^= 1;
  auto tampered = a.DecodePacket(pkt);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().Message(), "auth_chain decode data wrong checksum");
}

// The stream contract for the chunked protocols: one instance on each end of a pipe, past the
// first chunk's header (its form is checked above), so that both directions carry chunks.
const bool linked = testing_support::LinkConnContract();
template <class P>
testing_support::ConnPair chunkedPair() {
  auto base = std::make_shared<const protocol::Base>(protocol::Base{Bytes(16, 3), 0, "1234:secret"});
  auto make = [&](common::net::ConnPtr c) -> common::net::ConnPtr {
    std::unique_ptr<P> p;
    if constexpr (std::is_same_v<P, protocol::authSHA1V4>) {
      p = std::make_unique<P>(base, protocol::authData{}, Bytes(16, 4));
    } else {
      p = std::make_unique<P>(base, protocol::authData{}, protocol::parseUserData(*base, false), false, Bytes(16, 4));
    }
    p->SkipHeader();
    return std::make_shared<protocol::Conn>(std::move(c), std::move(p));
  };
  auto [x, y, link] = testing_support::SplitPipe();
  return {make(x), make(y), link};
}
using testing_support::ConnContract;
INSTANTIATE_TEST_SUITE_P(
    SSR, ConnContract,
    ::testing::Values(testing_support::ConnCase{"AuthSHA1V4", chunkedPair<protocol::authSHA1V4>, true},
                      testing_support::ConnCase{"AuthAES128MD5", chunkedPair<protocol::authAES128>, true}),
    testing_support::CaseName);

}  // namespace
}  // namespace core::transport::ssr

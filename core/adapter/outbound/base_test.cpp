/*
 * Exercises the base adapter without a network: its default answers, id, JSON form and the
 * wrappers it puts around connections, plus the closing guards and the SOCKS address encoder. Two
 * stub connections stand in for real streams and packet sockets, and the stream stub records
 * whether it was closed. That flag is how the tests see that a close passed through a wrapper or a
 * guard.
 */
#include "core/adapter/outbound/base.hpp"

#include <set>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/common/net/upstream.hpp"
#include "core/common/uuid/uuid.hpp"

namespace core::adapter::outbound {
namespace {

namespace task = common::task;

// A stream that carries nothing; only its identity matters here.
class quietConn final : public net::Conn {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(common::errors::ErrEOF); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  // Sets a flag and nothing more, so the tests can read it after the wrapper or guard has acted.
  Status Close() override {
    closed = true;
    return {};
  }
  Status CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return {"tcp", std::nullopt, "local"}; }
  net::Addr RemoteAddr() const override { return {"tcp", std::nullopt, "remote"}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  task::Executor GetExecutor() const override { return task::DefaultExecutor(); }
  bool closed = false;
};

class quietPacketConn final : public net::PacketConn {
 public:
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail(common::errors::ErrEOF);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::AddrPort&) override { co_return b.size(); }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {"udp", std::nullopt, "local"}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  task::Executor GetExecutor() const override { return task::DefaultExecutor(); }
};

// Flags, interface and mark keep their BaseOption defaults; a test that needs others sets them on
// the returned value.
BaseOption option(std::string name, std::string addr, AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Addr = std::move(addr);
  o.Type = tp;
  return o;
}

TEST(Base, DefaultsAnswerNoSupportAndFlagsComeFromTheOption) {
  BaseOption o = option("p", "a.example:1080", AdapterType::Socks5);
  o.UDP = true;
  o.TFO = true;
  Base b(o);
  EXPECT_EQ(b.Name(), "p");
  EXPECT_EQ(b.Addr(), "a.example:1080");
  EXPECT_EQ(b.Type(), AdapterType::Socks5);
  EXPECT_TRUE(b.SupportUDP());
  EXPECT_FALSE(b.SupportXUDP());
  EXPECT_TRUE(b.SupportTFO());
  EXPECT_FALSE(b.SupportWithDialer());
  EXPECT_FALSE(b.SupportUOT());
  // A plain adapter has no member to give, whether or not the call asks for a touch.
  EXPECT_EQ(b.Unwrap(Metadata{}, true), nullptr);

  auto ctx = task::Context::Background();
  auto m = std::make_shared<Metadata>();
  // The captures live in the lambda object, a temporary that lasts until the end of this
  // statement, so the task has to finish inside RunSync.
  auto results = task::RunSync([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back((co_await b.DialContext(ctx, m, {})).error().Message());
    // A null dialer will do, because the default answers with its error before any dialing.
    out.push_back((co_await b.DialContextWithDialer(ctx, nullptr, m)).error().Message());
    out.push_back((co_await b.ListenPacketContext(ctx, m, {})).error().Message());
    out.push_back((co_await b.ListenPacketWithDialer(ctx, nullptr, m)).error().Message());
    out.push_back((co_await b.StreamConn(std::make_shared<quietConn>(), m)).error().Message());
    co_return out;
  }());
  for (const auto& msg : results) EXPECT_EQ(msg, "no support");
}

TEST(Base, IdIsOneTimeOrderedUuidMadeOnceEvenUnderConcurrentAsks) {
  Base b(option("p", "", AdapterType::Http));
  // Sized before the threads start: each one writes its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = b.Id(); });
  for (auto& t : threads) t.join();
  // Eight equal strings collapse into one set entry; a second id made in a race would give a size
  // of 2.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  // Also rules out the fallback to the name, since "p" does not parse as a UUID.
  auto u = common::uuid::FromString(seen[0]);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Version(), 6);
  EXPECT_EQ(u->String(), seen[0]);  // canonical lower-case text
  EXPECT_EQ(b.Id(), seen[0]);

  // Same name and type as b, so a differing id shows that it is not derived from either.
  Base other(option("p", "", AdapterType::Http));
  EXPECT_NE(other.Id(), b.Id());
}

TEST(Base, JsonHasExactlyIdAndType) {
  Base b(option("h", "1.2.3.4:8080", AdapterType::Http));
  auto j = b.MarshalJSON();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.at("type").as_string(), "Http");
  EXPECT_EQ(j.at("id").as_string(), b.Id());
  // Fixes the member order too: a Boost.JSON object keeps insertion order, so id has to be
  // inserted before type.
  EXPECT_EQ(boost::json::serialize(j), "{\"id\":\"" + b.Id() + "\",\"type\":\"Http\"}");
}

// Brackets are stripped from an IPv6 host. No port, as in "a.example", or too many colons without
// brackets, as in "a:b:c", gives an empty text and no error.
TEST(Base, RemoteDestinationIsTheServerHost) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"a.example:80", "a.example"},
      {"1.2.3.4:1", "1.2.3.4"},
      {"", ""},
      {"a.example", ""},
      {"a:b:c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRemoteDestination(c.addr), c.want) << c.addr;
}

TEST(Base, ConnectionsCarryTheChainOutwardsAndPassOperationsThrough) {
  Base a(option("a", "[2001:db8::1]:1080", AdapterType::Socks5));
  Base s(option("s", "", AdapterType::Selector));
  Base t(option("t", "", AdapterType::Selector));
  auto raw = std::make_shared<quietConn>();
  ConnPtr c = NewConn(raw, a);
  EXPECT_EQ(c->Chains(), (constant::Chain{"a"}));
  EXPECT_EQ(c->RemoteDestination(), "2001:db8::1");
  // Each append goes to the end, so the chain reads from the adapter that opened the connection
  // out to the outermost group: a, then s, then t.
  c->AppendToChains(s);
  c->AppendToChains(t);
  EXPECT_EQ(c->Chains(), (constant::Chain{"a", "s", "t"}));
  EXPECT_EQ(c->RemoteAddr().text, "remote");
  EXPECT_EQ(net::UpstreamOf(c), raw);  // a relay may bypass the wrapper
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(raw->closed);

  PacketConnPtr pc = newPacketConn(std::make_shared<quietPacketConn>(), s);
  EXPECT_EQ(pc->Chains(), (constant::Chain{"s"}));
  // The selector was built with an empty server address, so there is no host to report.
  EXPECT_EQ(pc->RemoteDestination(), "");
  pc->AppendToChains(t);
  EXPECT_EQ(pc->Chains(), (constant::Chain{"s", "t"}));
  EXPECT_EQ(pc->LocalAddr().text, "local");
}

// The first guard leaves its block still armed and closes the connection; the second has been told
// to keep it.
TEST(Base, ConnCloserClosesUnlessKept) {
  auto failed = std::make_shared<quietConn>();
  { connCloser guard(failed); }
  EXPECT_TRUE(failed->closed);
  auto kept = std::make_shared<quietConn>();
  {
    connCloser guard(kept);
    // Drops the guard's pointer, so its destructor finds nothing to close; the connection lives on
    // through kept.
    guard.Keep();
  }
  EXPECT_FALSE(kept->closed);
  // Without an error the call does nothing; the next one, with an error, closes the same
  // connection.
  safeConnClose(kept, std::nullopt);
  EXPECT_FALSE(kept->closed);
  safeConnClose(kept, Error("boom"));
  EXPECT_TRUE(kept->closed);
}

TEST(Base, SocksAddressForm) {
  auto meta = [](std::string host, std::optional<std::string> ip, std::string port) {
    Metadata m;
    m.Host = std::move(host);
    if (ip) m.DstIP = boost::asio::ip::make_address(*ip);
    m.DstPort = std::move(port);
    return m;
  };
  using Bytes = std::vector<uint8_t>;
  // Type 3, then 11, the length of "example.com".
  Bytes host{3, 11};
  for (char ch : std::string("example.com")) host.push_back(static_cast<uint8_t>(ch));
  // Port 443 is 1 * 256 + 187, high byte first.
  host.insert(host.end(), {1, 187});
  EXPECT_EQ(*serializesSocksAddr(meta("example.com", std::nullopt, "443")), host);
  // A host wins over a known address.
  EXPECT_EQ(*serializesSocksAddr(meta("example.com", "1.2.3.4", "443")), host);
  EXPECT_EQ(*serializesSocksAddr(meta("", "1.2.3.4", "80")), (Bytes{1, 1, 2, 3, 4, 0, 80}));
  // Type 4, the sixteen address bytes, then 65535 as ff ff, the largest port accepted.
  Bytes v6{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff};
  EXPECT_EQ(*serializesSocksAddr(meta("", "2001:db8::1", "65535")), v6);
  // With neither host nor address the host form is used with length 0, followed by the two port
  // bytes.
  EXPECT_EQ(*serializesSocksAddr(meta("", std::nullopt, "0")), (Bytes{3, 0, 0, 0}));

  // 255 is the largest length one byte can hold; the total is 1 type byte, 1 length byte, 255 host
  // bytes and 2 port bytes, 259 in all.
  const std::string longest(255, 'a');
  auto ok = serializesSocksAddr(meta(longest, std::nullopt, "1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u + 255u + 2u);
  EXPECT_EQ((*ok)[1], 255);
  // One byte more would wrap the length byte to 0, so it is refused with an error instead.
  auto tooLong = serializesSocksAddr(meta(longest + "a", std::nullopt, "1"));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "host name of 256 bytes is longer than 255 bytes");

  // Empty, one above the 16-bit range, not a digit, signed, and a trailing space: the whole text
  // must be a decimal number, and the error quotes it unchanged.
  for (const char* bad : {"", "65536", "x", "-1", "80 "}) {
    auto r = serializesSocksAddr(meta("a", std::nullopt, bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid destination port: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace core::adapter::outbound

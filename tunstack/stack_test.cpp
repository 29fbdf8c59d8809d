#include "tunstack/stack.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/netns.hpp"
#include "tunstack/netheader/netheader.hpp"

namespace tunstack {
namespace {

namespace nh = netheader;
using core::common::net::IP;
using namespace std::chrono_literals;

Prefix prefix(const char* ip, int bits) { return {.addr = boost::asio::ip::make_address(ip), .bits = bits}; }

// A device in memory: packets pushed in are read by the stack, packets it writes are kept.
class FakeTun final : public Tun {
 public:
  void Push(std::vector<uint8_t> p, PacketInfo info = {}) {
    std::lock_guard l(mu_);
    in_.emplace_back(std::move(p), info);
    cv_.notify_all();
  }
  Result<size_t> Read(std::span<uint8_t> buf, PacketInfo& info) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !in_.empty(); });
    if (closed_) return core::common::errors::Fail(core::common::errors::ErrClosed);
    auto [p, i] = std::move(in_.front());
    in_.erase(in_.begin());
    std::copy(p.begin(), p.end(), buf.begin());
    info = i;
    return p.size();
  }
  Result<size_t> Write(std::span<const uint8_t> packet, const PacketInfo& info) override {
    std::lock_guard l(mu_);
    lastInfo = info;
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return packet.size();
  }
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Status{};
  }
  const Options& GetOptions() const override { return options_; }
  // The next packet written, waiting up to a few seconds.
  std::optional<std::vector<uint8_t>> Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.erase(out_.begin());
    return p;
  }

  // What the last packet written came with.
  PacketInfo lastInfo;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::vector<uint8_t>, PacketInfo>> in_;
  bool closed_ = false;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> out_;
  Options options_;
};

// Records what reaches it; a UDP session answers each datagram with "re:" and the payload.
class RecordingHandler final : public Handler {
 public:
  Task<Status> NewConnection(Context, core::common::net::ConnPtr conn, Description) override {
    (void)conn->Close();
    co_return Status{};
  }
  Task<Status> NewPacketConnection(Context, PacketConnPtr conn, Description d) override {
    {
      std::lock_guard l(mu);
      sessions.push_back(d);
    }
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await conn->ReadPacket(buf);
      if (!r) co_return Status{};
      std::string reply = "re:" + std::string(buf.begin(), buf.begin() + static_cast<long>(r->first));
      (void)co_await conn->WritePacket(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                                       r->second);
    }
  }
  void NewError(Context, const Error&) override {}
  std::vector<Description> Sessions() {
    std::lock_guard l(mu);
    return sessions;
  }

  std::mutex mu;
  std::vector<Description> sessions;
};

struct Packet4 {
  std::vector<uint8_t> b;
  Packet4(uint8_t proto, const char* src, const char* dst, std::vector<uint8_t> transport, size_t options = 0) {
    const size_t hl = 20 + options;
    b.resize(hl + transport.size());
    b[0] = static_cast<uint8_t>(0x40 | hl / 4);
    nh::Put16(&b[2], static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = proto;
    for (size_t i = 20; i < hl; ++i) b[i] = 1;  // NOP options
    nh::IPv4Packet ip{b};
    ip.SetSource(boost::asio::ip::make_address_v4(src));
    ip.SetDestination(boost::asio::ip::make_address_v4(dst));
    std::copy(transport.begin(), transport.end(), b.begin() + static_cast<long>(hl));
    ip.ResetChecksum();
  }
  nh::IPv4Packet ip() { return {b}; }
};

std::vector<uint8_t> udp(uint16_t sport, uint16_t dport, std::vector<uint8_t> payload) {
  std::vector<uint8_t> u(8 + payload.size());
  nh::Put16(&u[0], sport);
  nh::Put16(&u[2], dport);
  nh::Put16(&u[4], static_cast<uint16_t>(u.size()));
  std::copy(payload.begin(), payload.end(), u.begin() + 8);
  return u;
}

std::vector<uint8_t> withUDPChecksum(Packet4 p) {
  nh::UDPPacket u{p.ip().Payload()};
  u.ResetChecksum(p.ip().PseudoSum());
  return p.b;
}

// Header and transport sums of a written IPv4 packet check out.
void expectValid(std::vector<uint8_t> b) {
  nh::IPv4Packet ip{b};
  ASSERT_TRUE(ip.Valid());
  EXPECT_EQ(nh::Checksum(0, std::span(b).first(ip.HeaderLen())), 0);
  const uint32_t pseudo = ip.Protocol() == 1 ? 0 : ip.PseudoSum();
  EXPECT_EQ(nh::Checksum(pseudo, ip.Payload()), 0);
}

struct Running {
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::mutex mu;
  std::vector<std::string> logs;
  StackPtr stack;

  // The stack on 127.0.0.1/8 by default, an address every machine has, so its listener opens.
  explicit Running(Prefix p = prefix("127.0.0.1", 8)) {
    StackSettings s{.Tun = tun,
                    .TunName = "fake",
                    .MTU = 1500,
                    .Inet4Address = {p},
                    .UDPTimeout = 30,
                    .Handler = handler,
                    .Logger = [this](const std::string& m) {
                      std::lock_guard l(mu);
                      logs.push_back(m);
                    }};
    auto made = NewStack("system", std::move(s));
    EXPECT_TRUE(made) << made.error().Message();
    stack = *made;
    EXPECT_TRUE(stack->Start());
  }
  ~Running() {
    (void)stack->Close();
    (void)tun->Close();
  }
  bool Logged(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard l(mu);
        for (const auto& m : logs) {
          if (m == text) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(SystemStack, FactoryAndAddresses) {
  struct Case {
    std::string stack;
    std::vector<Prefix> v4, v6;
    std::string error;  // empty: built
  } cases[] = {
      {"system", {prefix("198.18.0.1", 30)}, {}, ""},
      {"", {}, {prefix("fdfe:dcba:9876::1", 126)}, ""},
      {"system", {prefix("10.0.0.1", 32)}, {}, "need one more IPv4 address in first prefix for system stack"},
      {"system", {}, {prefix("fd00::1", 128)}, "need one more IPv6 address in first prefix for system stack"},
      {"system", {}, {}, "missing interface address"},
      {"gvisor",
       {prefix("198.18.0.1", 30)},
       {},
       "gVisor is not included in this build, rebuild with -tags with_gvisor"},
      {"lwip", {prefix("198.18.0.1", 30)}, {}, "LWIP is not included in this build, rebuild with -tags with_lwip"},
      {"other", {prefix("198.18.0.1", 30)}, {}, "unknown stack: other"},
  };
  for (const auto& c : cases) {
    auto s = NewStack(c.stack, {.Tun = std::make_shared<FakeTun>(), .Inet4Address = c.v4, .Inet6Address = c.v6});
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.stack << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.stack;
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  EXPECT_EQ(NextAddr(IP(boost::asio::ip::make_address_v4("198.18.0.1")))->to_string(), "198.18.0.2");
  EXPECT_FALSE(NextAddr(IP(boost::asio::ip::make_address_v4("255.255.255.255"))));
  EXPECT_FALSE(IsGlobalUnicast(boost::asio::ip::make_address("255.255.255.255")));
  EXPECT_FALSE(IsGlobalUnicast(boost::asio::ip::make_address("fe80::1")));
  EXPECT_TRUE(IsGlobalUnicast(boost::asio::ip::make_address("10.1.2.3")));
  EXPECT_TRUE(IsGlobalUnicast(boost::asio::ip::make_address("fd00::1")));
}

TEST(SystemStack, EchoRequestsAreAnsweredAtOnce) {
  Running r;
  std::vector<uint8_t> echo{8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  nh::ICMPPacket{echo}.ResetChecksum();
  r.tun->Push(Packet4(1, "198.51.100.7", "8.8.8.8", echo).b);
  auto out = r.tun->Next();
  ASSERT_TRUE(out);
  nh::IPv4Packet ip{*out};
  EXPECT_EQ(ip.Source().to_string(), "8.8.8.8");
  EXPECT_EQ(ip.Destination().to_string(), "198.51.100.7");
  EXPECT_EQ(ip.Payload()[0], 0);
  expectValid(*out);
}

// A datagram opens a session; the reply comes back from the address the client sent to, with
// the client's own IP options, and every checksum right.
TEST(SystemStack, UDPSessionsAnswerFromTheAddressAsked) {
  Running r;
  r.tun->Push(withUDPChecksum(Packet4(17, "198.51.100.7", "1.2.3.4", udp(5000, 53, {'h', 'i'}), 4)));
  auto out = r.tun->Next();
  ASSERT_TRUE(out);
  nh::IPv4Packet ip{*out};
  EXPECT_EQ(ip.HeaderLen(), 24u);
  EXPECT_EQ(ip.Source().to_string(), "1.2.3.4");
  EXPECT_EQ(ip.Destination().to_string(), "198.51.100.7");
  nh::UDPPacket u{ip.Payload()};
  EXPECT_EQ(u.SourcePort(), 53);
  EXPECT_EQ(u.DestinationPort(), 5000);
  EXPECT_EQ(std::string(u.b.begin() + 8, u.b.end()), "re:hi");
  expectValid(*out);
  ASSERT_EQ(r.handler->Sessions().size(), 1u);
  EXPECT_EQ(r.handler->Sessions()[0].Source.String(), "198.51.100.7:5000");
  EXPECT_EQ(r.handler->Sessions()[0].Destination.String(), "1.2.3.4:53");
  // The next datagram of that source joins the session, whatever its destination.
  r.tun->Push(withUDPChecksum(Packet4(17, "198.51.100.7", "5.6.7.8", udp(5000, 123, {'x'}))));
  out = r.tun->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(nh::IPv4Packet{*out}.Source().to_string(), "5.6.7.8");
  EXPECT_EQ(r.handler->Sessions().size(), 1u);
}

TEST(SystemStack, PacketsItDoesNotTakeGoBackOrAway) {
  Running r;
  // Broadcast and multicast go back into the device unchanged.
  for (const char* dst : {"255.255.255.255", "224.0.0.251"}) {
    const auto p = withUDPChecksum(Packet4(17, "198.51.100.7", dst, udp(5353, 5353, {'m'})));
    r.tun->Push(p);
    auto out = r.tun->Next();
    ASSERT_TRUE(out) << dst;
    EXPECT_EQ(*out, p) << dst;
  }
  // An IPv6 packet with a hop-by-hop header (next header 0) too.
  std::vector<uint8_t> v6(48);
  v6[0] = 0x60;
  nh::Put16(&v6[4], 8);
  v6[6] = 0;
  v6[8] = 0x20;
  v6[24] = 0x20;
  r.tun->Push(v6);
  auto out = r.tun->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, v6);

  // An empty datagram, a fragment, a short packet and an unknown version: nothing comes back.
  r.tun->Push(withUDPChecksum(Packet4(17, "198.51.100.7", "1.2.3.4", udp(1, 53, {}))));
  Packet4 fragment(17, "198.51.100.7", "1.2.3.4", udp(2, 53, {'f'}));
  fragment.b[6] = 0x20;
  r.tun->Push(fragment.b);
  Packet4 later(17, "198.51.100.7", "1.2.3.4", udp(3, 53, {'f'}));
  later.b[7] = 1;
  r.tun->Push(later.b);
  r.tun->Push(std::vector<uint8_t>(19, 0x45));
  std::vector<uint8_t> v5(20, 0);
  v5[0] = 0x50;
  r.tun->Push(v5);
  EXPECT_TRUE(r.Logged("ipv4: fragment dropped"));
  EXPECT_TRUE(r.Logged("ipv4: udp: fragment dropped"));
  EXPECT_TRUE(r.Logged("ip: unknown version: 5"));
  // The reserved flag alone is no fragment: that datagram is served.
  Packet4 reserved(17, "198.51.100.7", "1.2.3.4", udp(4, 53, {'r'}));
  reserved.b[6] = 0x80;
  reserved.ip().ResetChecksum();
  r.tun->Push(withUDPChecksum(std::move(reserved)));
  out = r.tun->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(nh::UDPPacket{nh::IPv4Packet{*out}.Payload()}.DestinationPort(), 4);
  EXPECT_EQ(r.handler->Sessions().size(), 1u);
}

// A client segment is turned towards the local listener from the client address and a NAT
// port; the listener's answer is turned back into one from the address the client dialled.
TEST(SystemStack, TCPSegmentsAreRewrittenBothWays) {
  // The listener's address must be the machine's and not loopback (the stack hands segments to
  // loopback back unchanged): one end of a veth pair in a namespace of the test's own carries it.
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  ASSERT_TRUE(testing_support::Sh(
      "ip link add d0 type veth peer name d1 && ip addr add 198.18.0.1/30 dev d0 && ip link set d0 up"));
  Running r(prefix("198.18.0.1", 30));
  std::vector<uint8_t> syn(20);
  nh::Put16(&syn[0], 40000);
  nh::Put16(&syn[2], 80);
  syn[12] = 0x50;
  syn[13] = 0x02;
  r.tun->Push(Packet4(6, "198.51.100.7", "1.2.3.4", syn).b);
  auto out = r.tun->Next();
  ASSERT_TRUE(out);
  nh::IPv4Packet ip{*out};
  nh::TCPPacket tcp{ip.Payload()};
  EXPECT_EQ(ip.Source().to_string(), "198.18.0.2");
  EXPECT_EQ(tcp.SourcePort(), 10000);
  EXPECT_EQ(ip.Destination().to_string(), "198.18.0.1");
  const uint16_t listener = tcp.DestinationPort();
  expectValid(*out);

  std::vector<uint8_t> synAck(20);
  nh::Put16(&synAck[0], listener);
  nh::Put16(&synAck[2], 10000);
  synAck[12] = 0x50;
  synAck[13] = 0x12;
  r.tun->Push(Packet4(6, "198.18.0.1", "198.18.0.2", synAck).b);
  out = r.tun->Next();
  ASSERT_TRUE(out);
  nh::IPv4Packet back{*out};
  nh::TCPPacket t{back.Payload()};
  EXPECT_EQ(back.Source().to_string(), "1.2.3.4");
  EXPECT_EQ(t.SourcePort(), 80);
  EXPECT_EQ(back.Destination().to_string(), "198.51.100.7");
  EXPECT_EQ(t.DestinationPort(), 40000);
  expectValid(*out);

  // A segment whose checksum the kernel leaves to do (an offloaded one) goes back the same way,
  // with only the pseudo-header sum in the field.
  const PacketInfo partial{
      .flags = PacketInfo::kNeedsChecksum, .gsoType = 1, .gsoSize = 1448, .csumStart = 20, .csumOffset = 16};
  std::vector<uint8_t> data(20 + 3000, 'd');
  nh::Put16(&data[0], 40000);
  nh::Put16(&data[2], 80);
  data[12] = 0x50;
  data[13] = 0x18;
  r.tun->Push(Packet4(6, "198.51.100.7", "1.2.3.4", data).b, partial);
  out = r.tun->Next();
  ASSERT_TRUE(out);
  nh::IPv4Packet seg{*out};
  EXPECT_EQ(nh::Get16(&seg.Payload()[16]), static_cast<uint16_t>(~nh::Checksum(seg.PseudoSum(), {})));
  EXPECT_EQ(r.tun->lastInfo.gsoSize, 1448);
  EXPECT_TRUE(r.tun->lastInfo.NeedsChecksum());

  // An answer to a NAT port nobody holds is dropped with its reason.
  nh::Put16(&synAck[2], 10001);
  r.tun->Push(Packet4(6, "198.18.0.1", "198.18.0.2", synAck).b);
  EXPECT_TRUE(r.Logged("ipv4: tcp: session not found: 10001"));
}

}  // namespace
}  // namespace tunstack

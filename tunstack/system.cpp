/*
 * A single thread reads packets from the device, sorts them by IP version and protocol, and edits
 * them in place before writing them back. A TCP connection crosses that loop in both directions:
 * client segments are aimed at a local listener under a NAT port, and the listener's answers are
 * found again by that port. The accept loops use the same port to recover the client's addresses
 * and start the handler. UDP payloads are copied out to the session table instead, and replies are
 * written to the device straight from the session. Init must succeed before Start, and the object
 * must be owned by a shared_ptr, since the thread and coroutines hold it.
 */
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/pool/pool.hpp"
#include "tunstack/netheader/netheader.hpp"
#include "tunstack/stack.hpp"
#include "tunstack/tcpnat.hpp"
#include "tunstack/udpnat.hpp"

namespace tunstack {

namespace {

namespace net = core::common::net;
namespace nh = netheader;
using core::common::errors::Fail;
using core::common::format::Sprintf;
using net::IP;
using net::IPv4;
using net::IPv6;

constexpr uint8_t kICMP = 1, kTCP = 6, kUDP = 17, kICMPv6 = 58;

bool inPrefixes(const std::vector<Prefix>& prefixes, const IP& a) {
  for (const auto& p : prefixes) {
    if (core::common::nnip::Contains(p, a)) return true;
  }
  return false;
}

// The reply writer of one UDP session: the first datagram's IP header (IPv4 options kept) and
// UDP header, turned round for every reply.
template <class Packet>
class packetWriter final : public PacketWriter {
 public:
  // The header is copied because the span points into the packet loop's buffer, which the next
  // read overwrites.
  packetWriter(TunPtr tun, std::span<const uint8_t> header)
      : tun_(std::move(tun)), header_(header.begin(), header.end()) {}

  Result<size_t> WritePacket(std::span<const uint8_t> payload, const AddrPort& from) override {
    // The UDP header is the last 8 bytes of the stored header. With 4 bytes of IPv4 options the
    // header is 24 + 8 = 32 bytes, so this gives 24.
    const size_t udpAt = header_.size() - 8;
    const size_t total = header_.size() + payload.size();
    if (payload.size() + 8 > 65535 || total > 65535 + 40) return Fail(core::Error("udp: reply too large"));
    core::common::pool::Buffer buf = core::common::pool::Get(total);
    std::memcpy(buf.data(), header_.data(), header_.size());
    std::memcpy(buf.data() + header_.size(), payload.data(), payload.size());
    Packet ip{buf.Bytes()};
    ip.SetLength(total);
    ip.SetDestinationIP(ip.SourceIP());
    ip.SetSourceIP(from.addr);
    nh::UDPPacket udp{buf.Bytes().subspan(udpAt)};
    udp.SetDestinationPort(udp.SourcePort());
    udp.SetSourcePort(from.port);
    udp.SetLength(static_cast<uint16_t>(payload.size() + 8));
    // The UDP sum covers the addresses, ports, length and payload, so it comes after all of them
    // are set.
    udp.ResetChecksum(ip.PseudoSum());
    ip.ResetChecksum();
    auto w = tun_->Write(buf.Bytes());
    if (!w) return Fail(w.error());
    return payload.size();
  }

 private:
  TunPtr tun_;
  std::vector<uint8_t> header_;
};

class System final : public Stack, public std::enable_shared_from_this<System> {
 public:
  explicit System(StackSettings s) : s_(std::move(s)) {}

  Status Init() {
    if (!s_.Inet4Address.empty()) {
      const auto& p = s_.Inet4Address.front();
      if (p.bits >= 32) return Fail(core::Error("need one more IPv4 address in first prefix for system stack"));
      server4_ = *p.addr;
      client4_ = NextAddr(*p.addr);
    }
    if (!s_.Inet6Address.empty()) {
      const auto& p = s_.Inet6Address.front();
      if (p.bits >= 128) return Fail(core::Error("need one more IPv6 address in first prefix for system stack"));
      server6_ = *p.addr;
      client6_ = NextAddr(*p.addr);
    }
    if (!client4_ && !client6_) return Fail(core::Error("missing interface address"));
    return Status{};
  }

  // The listeners, their ports and the UDP table must be in place before the packet thread starts,
  // because that thread reads them without a lock. Port 0 lets the system choose a free port,
  // which is then read back for the rewriting.
  Status Start() override {
    if (client4_) {
      auto l = net::ListenTcp(AddrPort{*server4_, 0});
      if (!l) return Fail(l.error());
      listener4_ = std::shared_ptr<net::TcpListener>(std::move(*l));
      port4_ = listener4_->LocalAddr().port;
    }
    if (client6_) {
      auto l = net::ListenTcp(AddrPort{*server6_, 0}, {.v6Only = true});
      if (!l) return Fail(l.error());
      listener6_ = std::shared_ptr<net::TcpListener>(std::move(*l));
      port6_ = listener6_->LocalAddr().port;
    }
    // A time-out of zero or less falls back to 300 seconds.
    udpNat_ = std::make_shared<UDPNat>(s_.Handler, std::chrono::seconds(s_.UDPTimeout > 0 ? s_.UDPTimeout : 300));
    auto self = shared_from_this();
    if (listener4_)
      core::common::task::Spawn(listener4_->GetExecutor(), acceptLoop(self, listener4_, false), "tun accept");
    if (listener6_)
      core::common::task::Spawn(listener6_->GetExecutor(), acceptLoop(self, listener6_, true), "tun accept");
    // The packet loop has a thread of its own: it waits on the device without a trip through
    // an io thread's reactor, and no relay on an io thread holds up its packets. It ends when
    // the device is closed.
    std::thread([self] { tunLoop(self); }).detach();
    return Status{};
  }

  // The null checks let this run when Start was never called or stopped halfway. Closing a
  // listener ends its accept loop, while the packet thread goes on until the device is closed.
  Status Close() override {
    if (listener4_) (void)listener4_->Close();
    if (listener6_) (void)listener6_->Close();
    if (udpNat_) udpNat_->Close();
    return Status{};
  }

 private:
  void trace(const core::Error& e) {
    if (s_.Logger) s_.Logger(e.Message());
  }

  static void tunLoop(std::shared_ptr<System> self) {
    // One buffer for the loop's life, large enough for a whole offloaded segment: every
    // packet is handled before the next is read.
    core::common::pool::Buffer buf = core::common::pool::Get(core::common::pool::kMaxSize);
    PacketInfo info;
    for (;;) {
      auto n = self->s_.Tun->Read(buf.Bytes(), info);
      // Any read error ends the loop for good, not only the closing of the device.
      if (!n) return;
      // 20 bytes is the smallest IPv4 header. Shorter reads are skipped without a log message, and
      // the version byte below is known to exist.
      if (*n < 20) continue;
      const auto packet = buf.Bytes().first(*n);
      Status st;
      switch (packet[0] >> 4) {
        case 4:
          st = self->processIPv4(packet, info);
          break;
        case 6:
          st = self->processIPv6(packet, info);
          break;
        default:
          st = Fail(core::Error(Sprintf("ip: unknown version: %d", packet[0] >> 4)));
          break;
      }
      // An error concerns one packet only: it is logged and the loop goes on.
      if (!st) self->trace(st.error());
    }
  }

  // The default info suits packets whose checksums are complete, such as the echo replies.
  // Forwarded packets must pass on the info they were read with, or an unfinished checksum or
  // segment size would be lost.
  Status writeBack(std::span<const uint8_t> packet, const PacketInfo& info = {}) {
    auto w = s_.Tun->Write(packet, info);
    if (!w) return Fail(w.error());
    return Status{};
  }

  Status processIPv4(std::span<uint8_t> packet, const PacketInfo& info) {
    nh::IPv4Packet ip{packet};
    if (!ip.Valid()) return Fail(core::Error("ipv4: invalid packet"));
    // Bytes read beyond the length the header states are cut off, so that checksums and the
    // written packet cover the IP packet alone.
    const auto whole = packet.first(ip.TotalLen());
    ip.b = whole;
    switch (ip.Protocol()) {
      case kICMP:
        return processIPv4ICMP(ip);
      case kTCP:
        return processTCP(ip, info, server4_, client4_, port4_, "ipv4");
      case kUDP:
        return processIPv4UDP(ip, info);
      default:
        return writeBack(whole, info);
    }
  }

  Status processIPv6(std::span<uint8_t> packet, const PacketInfo& info) {
    nh::IPv6Packet ip{packet};
    if (!ip.Valid()) return Fail(core::Error("ipv6: invalid packet"));
    // The IPv6 length field leaves out the fixed 40-byte header: a field of 8 means a packet of 48
    // bytes.
    ip.b = packet.first(40u + ip.PayloadLen());
    // Extension headers are not walked. A packet that starts with one, such as hop-by-hop (0),
    // takes the default branch even if TCP or UDP follows it.
    switch (ip.NextHeader()) {
      case kTCP:
        return processTCP(ip, info, server6_, client6_, port6_, "ipv6");
      case kUDP:
        return processUDP(ip, info, 40, "ipv6");
      case kICMPv6:
        return processIPv6ICMP(ip);
      default:
        return writeBack(ip.b, info);
    }
  }

  template <class Packet>
  Status processTCP(Packet ip, const PacketInfo& info, const std::optional<IP>& server, const std::optional<IP>& client,
                    uint16_t listener, const char* family) {
    nh::TCPPacket tcp{ip.Payload()};
    if (!tcp.Valid()) return Fail(core::Error(Sprintf("%s: tcp: short segment", family)));
    const IP src = ip.SourceIP(), dst = ip.DestinationIP();
    if (!IsGlobalUnicast(dst)) return writeBack(ip.b, info);
    // Init sets the server address before the client address, so a client address present here
    // means that server can be dereferenced below.
    if (!client) return Fail(core::Error(Sprintf("%s: tcp: no %s address", family, family)));
    // The source tells the direction: only a segment from the listener's own address and port is
    // an answer. Its destination port is the NAT port that Lookup gave to the client's segments.
    if (src == *server && tcp.SourcePort() == listener) {
      // From the local listener back to a client.
      auto session = nat_.LookupBack(tcp.DestinationPort());
      if (!session) return Fail(core::Error(Sprintf("%s: tcp: session not found: %d", family, tcp.DestinationPort())));
      ip.SetSourceIP(session->Destination.addr);
      tcp.SetSourcePort(session->Destination.port);
      ip.SetDestinationIP(session->Source.addr);
      tcp.SetDestinationPort(session->Source.port);
    } else {
      // True for a SYN without ACK, the segment that opens a connection: flags 0x02 pass, while a
      // SYN-ACK (0x12) masks to 0x12 and does not.
      const bool syn = (tcp.b[13] & 0x12) == 0x02;
      auto port = nat_.Lookup(AddrPort{src, tcp.SourcePort()}, AddrPort{dst, tcp.DestinationPort()}, syn);
      if (!port) return Fail(core::common::errors::Wrap(port.error(), Sprintf("%s: tcp", family)));
      ip.SetSourceIP(*client);
      tcp.SetSourcePort(*port);
      ip.SetDestinationIP(*server);
      tcp.SetDestinationPort(listener);
    }
    // A segment the kernel hands over with its checksum still to do goes back the same way
    // (whole offloaded segments always do): only the pseudo-header part changes.
    if (info.NeedsChecksum()) {
      tcp.SetPartialChecksum(ip.PseudoSum());
    } else {
      tcp.ResetChecksum(ip.PseudoSum());
    }
    ip.ResetChecksum();
    return writeBack(ip.b, info);
  }

  Status processIPv4UDP(nh::IPv4Packet ip, const PacketInfo& info) {
    // 0x20 is the more-fragments flag, which marks every fragment but the last. The reserved flag
    // (0x80) and don't-fragment (0x40) pass.
    if (ip.b[6] & 0x20) return Fail(core::Error("ipv4: fragment dropped"));
    // The 13-bit fragment offset is the low five bits of byte 6 followed by byte 7. Anything but
    // zero is a later fragment, which carries no UDP header to read ports from.
    if (((ip.b[6] & 0x1f) << 8 | ip.b[7]) != 0) return Fail(core::Error("ipv4: udp: fragment dropped"));
    return processUDP(ip, info, ip.HeaderLen(), "ipv4");
  }

  // The datagram's payload, copied, to its session; headerLen: where the UDP header starts.
  template <class Packet>
  Status processUDP(Packet ip, const PacketInfo& info, size_t headerLen, const char* family) {
    if (!IsGlobalUnicast(ip.DestinationIP())) return writeBack(ip.b, info);
    nh::UDPPacket udp{ip.Payload()};
    // The stated length must cover the 8-byte header and fit in the bytes at hand, or the subspan
    // below would run outside the packet.
    if (!udp.Valid() || udp.Length() < 8 || udp.Length() > udp.b.size()) {
      return Fail(core::Error(Sprintf("%s: udp: invalid length", family)));
    }
    // An empty datagram is dropped without an error and opens no session.
    if (udp.Length() == 8) return Status{};
    const auto payload = udp.b.subspan(8, udp.Length() - 8);
    const AddrPort source{ip.SourceIP(), udp.SourcePort()}, destination{ip.DestinationIP(), udp.DestinationPort()};
    const auto header = ip.b.first(headerLen + 8);
    // The session reads the payload later, when the loop may have reused its buffer, so it needs a
    // copy of its own.
    core::common::pool::Buffer copy = core::common::pool::Get(payload.size());
    std::memcpy(copy.data(), payload.data(), payload.size());
    // The lambda refers to locals and to the loop's buffer, so it may run only during the
    // NewPacket call. The writer it makes keeps its own copy of the header.
    auto writer = [&]() -> PacketWriterPtr { return std::make_unique<packetWriter<Packet>>(s_.Tun, header); };
    if (!udpNat_->NewPacket(source, destination, std::move(copy), writer)) {
      return Fail(core::Error(Sprintf("%s: udp: session queue full, datagram dropped", family)));
    }
    return Status{};
  }

  Status processIPv4ICMP(nh::IPv4Packet ip) {
    nh::ICMPPacket icmp{ip.Payload()};
    // Only echo requests (type 8, code 0) get an answer. Other ICMP messages are dropped without
    // an error.
    if (!icmp.Valid() || icmp.b[0] != 8 || icmp.b[1] != 0) return Status{};
    icmp.b[0] = 0;
    const IPv4 src = ip.Source();
    ip.SetSource(ip.Destination());
    ip.SetDestination(src);
    icmp.ResetChecksum();
    ip.ResetChecksum();
    return writeBack(ip.b);
  }

  Status processIPv6ICMP(nh::IPv6Packet ip) {
    nh::ICMPv6Packet icmp{ip.Payload()};
    if (!icmp.Valid() || icmp.b[0] != 128 || icmp.b[1] != 0) return Status{};
    icmp.b[0] = 129;
    const IPv6 src = ip.Source();
    ip.SetSource(ip.Destination());
    ip.SetDestination(src);
    // Unlike the IPv4 kind, the ICMPv6 checksum also covers a pudo-header with the addresses.
    icmp.ResetChecksum(ip.PseudoSum());
    return writeBack(ip.b);
  }

  static core::common::task::Task<void> acceptLoop(std::shared_ptr<System> self, std::shared_ptr<net::TcpListener> l,
                                                   bool v6) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) {
        if (c.error() == core::common::errors::ErrClosed) co_return;
        // Failures other than closing are retried after 20 ms, so that a lasting one does not
        // spin. The context's 50 ms limit is longer than the sleep and does not cut it short.
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
        (void)co_await core::common::task::Sleep(ctx, std::chrono::milliseconds(20));
        continue;
      }
      const auto remote = (*c)->RemoteAddr();
      // The peer's port is the NAT port written into the client's segments, so it leads back to
      // the real addresses. A peer without an IP address counts as port 0.
      const uint16_t port = remote.ip ? remote.ip->port : 0;
      auto session = self->nat_.LookupBack(port);
      if (!session) {
        self->trace(core::Error(Sprintf("unknown session with port %d", port)));
        (void)(*c)->Close();
        continue;
      }
      Description d{{}, session->Source, session->Destination};
      if (inPrefixes(v6 ? self->s_.Inet6Address : self->s_.Inet4Address, d.Destination.addr)) {
        d.Destination.addr = v6 ? IP(IPv6::loopback()) : IP(IPv4::loopback());
      }
      auto conn = std::move(*c);
      // Each connection runs in a coroutine of its own, so a long one does not hold up the next
      // accept.
      core::common::task::Spawn(conn->GetExecutor(), serve(self, conn, d, port, *session), "tun tcp");
    }
  }

  static core::common::task::Task<void> serve(std::shared_ptr<System> self, net::ConnPtr conn, Description d,
                                              uint16_t port, TCPSession session) {
    auto served = self->s_.Handler->NewConnection(Context::Background(), conn, std::move(d));
    (void)co_await std::move(served);
    (void)conn->Close();
    self->nat_.Done(port);
    // The port stays taken a moment, for the segments still under way.
    (void)co_await core::common::task::Sleep(Context::Background(), std::chrono::seconds(1));
    // The session goes along with the port, so the call says which connection is meant and not
    // just a number.
    self->nat_.Revoke(port, session);
  }

  StackSettings s_;
  std::optional<IP> server4_, client4_, server6_, client6_;
  std::shared_ptr<net::TcpListener> listener4_, listener6_;
  uint16_t port4_ = 0, port6_ = 0;
  // One table serves both families. The packet thread and the accept and serve coroutines all call
  // it, and no lock is taken here.
  TCPNat nat_;
  std::shared_ptr<UDPNat> udpNat_;
};

}  // namespace

bool IsGlobalUnicast(const IP& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (a.to_v4().is_unspecified() || a.to_v4() == IPv4::broadcast()) return false;
    // The mask 0xf0 covers 224 to 239, the multicast range: 239 & 0xf0 is 224, while 240 stays 240
    // and passes.
    if (b[0] == 127 || (b[0] & 0xf0) == 224 || (b[0] == 169 && b[1] == 254)) return false;
    return true;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return IsGlobalUnicast(IP(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6)));
  return !(v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local());
}

std::optional<IP> NextAddr(const IP& a) {
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    if (v == 0xffffffff) return std::nullopt;
    return IP(IPv4(v + 1));
  }
  auto b = a.to_v6().to_bytes();
  for (int i = 15; i >= 0; --i) {
    // A byte that wraps to 0 carries into the one before it: an address ending in 00ff becomes one
    // ending in 0100. If all sixteen wrap, there is no next address.
    if (++b[i] != 0) return IP(IPv6(b, a.to_v6().scope_id()));
  }
  return std::nullopt;
}

// Init opens no sockets, so bad settings are reported here, before Start touches the network.
Result<StackPtr> NewSystem(StackSettings settings) {
  auto s = std::make_shared<System>(std::move(settings));
  if (auto st = s->Init(); !st) return Fail(st.error());
  return StackPtr(s);
}

Result<StackPtr> NewStack(const std::string& name, StackSettings settings) {
  if (name.empty() || name == "system") return NewSystem(std::move(settings));
  if (name == "gvisor")
    return Fail(core::Error("gVisor is not included in this build, rebuild with -tags with_gvisor"));
  if (name == "lwip") return Fail(core::Error("LWIP is not included in this build, rebuild with -tags with_lwip"));
  return Fail(core::Error("unknown stack: " + name));
}

}  // namespace tunstack

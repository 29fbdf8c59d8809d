/*
 * Provides what the outbound adapters share: a Base with defaults, wrappers for the connections
 * they hand out, and helpers for dialing. The dial, listen and stream methods of Base fail with
 * "no support", so an adapter overrides those it can serve. NewConn and newPacketConn wrap a
 * finished connection with a chain of adapter names and the host of the server's address.
 * serializesSocksAddr turns a record back into the SOCKS address bytes that are sent to a server.
 */
#include "core/adapter/outbound/base.hpp"

#include <charconv>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/uuid/uuid.hpp"

namespace core::adapter::outbound {

// Addr stays empty, so connections of such an outbound report no remote destination.
BaseOption builtinOption(std::string name, AdapterType type) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = true;
  return o;
}

Base::Base(BaseOption option)
    : name_(std::move(option.Name)),
      addr_(std::move(option.Addr)),
      iface_(std::move(option.Interface)),
      tp_(option.Type),
      udp_(option.UDP),
      xudp_(option.XUDP),
      tfo_(option.TFO),
      rmark_(option.RoutingMark),
      prefer_(option.Prefer) {}

// The id is made on the first call and then kept. call_once makes concurrent first callers wait
// for the same value, so each of them sees one id. If no UUID can be made, the adapter's name
// serves instead.
std::string Base::Id() const {
  std::call_once(idOnce_, [this] {
    auto id = common::uuid::NewV6();
    id_ = id ? id->String() : name_;
  });
  return id_;
}

Error errNoSupport() { return Error("no support"); }

// The failure comes as the task's result, so a caller has to await it and check it like that of a
// real dial.
Task<Result<net::ConnPtr>> Base::StreamConn(net::ConnPtr, MetadataPtr) { co_return Fail(errNoSupport()); }

Task<Result<ConnPtr>> Base::DialContext(Context, MetadataPtr, constant::DialOptions) { co_return Fail(errNoSupport()); }

Task<Result<ConnPtr>> Base::DialContextWithDialer(Context, DialerPtr, MetadataPtr) { co_return Fail(errNoSupport()); }

Task<Result<PacketConnPtr>> Base::ListenPacketContext(Context, MetadataPtr, constant::DialOptions) {
  co_return Fail(errNoSupport());
}

Task<Result<PacketConnPtr>> Base::ListenPacketWithDialer(Context, DialerPtr, MetadataPtr) {
  co_return Fail(errNoSupport());
}

// Calls Id(), so writing an adapter out for the first time may be what creates its id.
boost::json::object Base::MarshalJSON() const {
  boost::json::object o;
  o["id"] = Id();
  o["type"] = tp_.String();
  return o;
}

ProxyPtr Base::Unwrap(const Metadata&, bool) { return nullptr; }

namespace {

// A stream handed out by an adapter: every stream operation goes to the connection it wraps,
// so a relay may read and write the connection underneath directly.
class conn final : public net::ConnWrapperOf<constant::Conn> {
 public:
  conn(net::ConnPtr c, constant::Chain chain, std::string remote)
      : ConnWrapperOf(std::move(c)), chain_(std::move(chain)), actualRemoteDestination_(std::move(remote)) {}

  // The chain begins with the adapter that made the connection, and later ones are added at the
  // end, so it reads from the innermost outwards.
  void AppendToChains(const ProxyAdapter& adapter) override { chain_.push_back(adapter.Name()); }
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return actualRemoteDestination_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  constant::Chain chain_;
  std::string actualRemoteDestination_;
};

// The packet counterpart of conn. Each socket operation is forwarded unchanged to pc_; the chain
// and the remote host are the only state added here.
class packetConn final : public constant::PacketConn {
 public:
  packetConn(net::PacketConnPtr pc, constant::Chain chain, std::string remote)
      : pc_(std::move(pc)), chain_(std::move(chain)), actualRemoteDestination_(std::move(remote)) {}

  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    return pc_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    return pc_->WriteTo(buf, to);
  }
  Status Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return pc_->GetExecutor(); }

  void AppendToChains(const ProxyAdapter& adapter) override { chain_.push_back(adapter.Name()); }
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return actualRemoteDestination_; }

 private:
  net::PacketConnPtr pc_;
  constant::Chain chain_;
  std::string actualRemoteDestination_;
};

}  // namespace

// The name and the server host are taken from the adapter now, and the wrapper keeps no reference
// to it.
ConnPtr NewConn(net::ConnPtr c, const ProxyAdapter& adapter) {
  return std::make_shared<conn>(std::move(c), constant::Chain{adapter.Name()}, parseRemoteDestination(adapter.Addr()));
}

PacketConnPtr newPacketConn(net::PacketConnPtr pc, const ProxyAdapter& adapter) {
  return std::make_shared<packetConn>(std::move(pc), constant::Chain{adapter.Name()},
                                      parseRemoteDestination(adapter.Addr()));
}

// "example.com:443" gives "example.com". An address that does not split gives an empty string, not
// an error.
std::string parseRemoteDestination(std::string_view addr) {
  // Built-in outbounds have no server address; asking would build an error per connection.
  if (addr.empty()) return {};
  auto hp = net::SplitHostPort(addr);
  if (!hp) return {};
  return hp->first;
}

void tcpKeepAlive(const net::ConnPtr& c) {
  auto* tcp = c ? c->Roles().tcp : nullptr;
  // Does nothing for a null connection, for one without a TCP role, or for one that reports its
  // keep-alive as inherited.
  if (!tcp || tcp->KeepAliveInherited()) return;
  (void)net::SetKeepAlive(tcp->Socket(), kTCPKeepAlivePeriod);
}

// Closes only when there is both a connection and an error, so it can be called after success and
// failure alike.
void safeConnClose(const net::ConnPtr& c, const std::optional<Error>& err) {
  if (c && err) (void)c->Close();
}

// Writes the type, the address and a big-endian port, the layout that parseSocksAddr reads on the
// inbound side. The port is checked first, so a bad one fails before any bytes are built.
Result<std::vector<uint8_t>> serializesSocksAddr(const Metadata& metadata) {
  uint16_t port = 0;
  const std::string& p = metadata.DstPort;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that is not a digit, so "80x" is caught by end and
  // "65536" by ec, as it does not fit 16 bits. A leading space or plus sign is refused too.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
    return Fail(Errorf("invalid destination port: %q", p));
  }
  std::vector<uint8_t> out;
  // A host name wins over DstIP when both are set, so the server receives the name.
  if (!metadata.Host.empty() || !metadata.DstIP) {
    const std::string& host = metadata.Host;
    // One length byte: a longer name cannot be written, and a wrapped length would send
    // the server a different name.
    if (host.size() > maxSocksHostLength) {
      return Fail(Errorf("host name of %d bytes is longer than 255 bytes", host.size()));
    }
    // Type and length byte, the name, then two port bytes.
    out.reserve(2 + host.size() + 2);
    out.push_back(constant::AtypDomainName);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  } else if (metadata.DstIP->is_v4()) {
    // Four address bytes make 7 in all; the IPv6 branch has sixteen and makes 19.
    const auto b = metadata.DstIP->to_v4().to_bytes();
    out.reserve(1 + b.size() + 2);
    out.push_back(constant::AtypIPv4);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = metadata.DstIP->to_v6().to_bytes();
    out.reserve(1 + b.size() + 2);
    out.push_back(constant::AtypIPv6);
    out.insert(out.end(), b.begin(), b.end());
  }
  // High byte first: 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
  return out;
}

}  // namespace core::adapter::outbound

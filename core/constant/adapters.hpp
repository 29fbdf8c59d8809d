// What every outbound adapter and proxy group offers, the streams they hand out, and the
// records that go with them (the chain of adapter names, one delay measurement).
//
//   auto c = co_await proxy->DialContext(ctx, metadata, {});        // Result<ConnPtr>
//   if (c) log((*c)->Chains().String());                            // "outer[leaf]"
//
// Task-returning methods take ctx, handles and metadata by value: the task may outlive the caller's expression.
// Metadata is shared (MetadataPtr) wherever an operation may outlive its caller's frame.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/common/utils/enumeration.hpp"
#include "core/constant/metadata.hpp"

// The dialer's option record belongs to the dialer (core/component/dialer); the interfaces here
// only pass lists of options through, so the record stays opaque.
namespace core::component::dialer {
struct option;
// Edits the option record of one dial; applied in list order, a later option wins.
using Option = std::function<void(option&)>;
}  // namespace core::component::dialer

namespace core::constant {

using common::task::Context;
using common::task::Task;

using DialOptions = std::vector<component::dialer::Option>;

struct AdapterTypeSpec {
  enum Value : int {
    Direct = 0,
    Reject = 1,
    Compatible = 2,
    Pass = 3,
    Relay = 4,
    Selector = 5,
    Fallback = 6,
    URLTest = 7,
    LoadBalance = 8,
    Shadowsocks = 9,
    ShadowsocksR = 10,
    Snell = 11,
    Socks5 = 12,
    Http = 13,
    Vmess = 14,
    Vless = 15,
    Trojan = 16,
    Hysteria = 17,
    WireGuard = 18,
    Tuic = 19,
  };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
};
// The kind of an adapter or group: its text is the value's name ("URLTest", "Socks5"), or
// "Unknown". Note "Shadowsocks" here against the inbound's "ShadowSocks".
using AdapterType = common::utils::Enumeration<AdapterTypeSpec>;

// The adapters a connection passed through: element 0 made the outbound connection, each group
// appended its name behind it, the last is the outermost group.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" when empty, the name for one, else "last[first]".
  std::string String() const;
  // Element 0, or "".
  std::string Last() const;
};

// One delay test of a proxy.
struct DelayHistory {
  common::clock::WallTime Time{};
  uint16_t Delay = 0;  // milliseconds; 0 for a failed test

  // {"time": RFC 3339 with the fraction of a second, "delay": number}
  boost::json::object MarshalJSON() const;
  friend void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DelayHistory& h);
  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
// Every proxy and group of one configuration, by name.
using ProxyTable = std::map<std::string, ProxyPtr, std::less<>>;

// An outbound stream: the platform stream plus the chain of adapters it came through.
class Conn : public net::Conn {
 public:
  // Appends the adapter's name to the chain.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // The address the outbound really connected to.
  virtual std::string RemoteDestination() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// An outbound packet connection, with the same extras as Conn.
class PacketConn : public net::PacketConn {
 public:
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Something that opens sockets: the system dialer, or a relay chain.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A stream to address ("host:port") over network ("tcp", "tcp4", "tcp6").
  virtual Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  // A packet socket bound to address; rAddrPort names the peer it is for (the system dialer
  // does not use it).
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        net::AddrPort rAddrPort) = 0;
  // Whether other opens its sockets the same way (the same kind with equal settings), so that
  // what one opened may serve a request made through the other.
  virtual bool SameAs(const Dialer& other) const { return this == &other; }
};
using DialerPtr = std::shared_ptr<Dialer>;

// What every outbound adapter and every group offers.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // The server as configured ("host:port"); "" for adapters without a server.
  virtual std::string Addr() const = 0;
  // A stream to metadata's destination through this adapter; its chain holds this adapter.
  virtual Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, DialOptions opts) = 0;
  // The same, reaching the server through dialer; fails with "no support" where not offered.
  virtual Task<Result<ConnPtr>> DialContextWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) = 0;
  // A packet connection for UDP to metadata's destination; "no support" without UDP.
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata, DialOptions opts) = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) = 0;
  // The REST form: at least "type" (the AdapterType text).
  virtual boost::json::object MarshalJSON() const = 0;
  // Unique among the adapters of a configuration.
  virtual std::string Name() const = 0;
  // Speaks this adapter's protocol over a stream already open to its server. On failure
  // ("no support" where not offered) the caller still holds its stream.
  virtual Task<Result<net::ConnPtr>> StreamConn(net::ConnPtr c, MetadataPtr metadata) = 0;
  virtual bool SupportTFO() const = 0;
  // The `udp` option: UDP is allowed through this adapter.
  virtual bool SupportUDP() const = 0;
  // UDP can be carried over a stream.
  virtual bool SupportUOT() const = 0;
  // The *WithDialer operations work.
  virtual bool SupportWithDialer() const = 0;
  virtual bool SupportXUDP() const = 0;
  virtual AdapterType Type() const = 0;
  // The member a group would use now for metadata; nullptr for a plain adapter. With touch,
  // the group marks its providers as used. Follow it repeatedly to reach the leaf.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// An adapter as the tunnel and the REST controller use it: with its delay tests.
class Proxy : public ProxyAdapter {
 public:
  // The last delay test succeeded.
  virtual bool Alive() const = 0;
  // The recent delay tests, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // DialContext with a time limit of its own.
  virtual Task<Result<ConnPtr>> Dial(MetadataPtr metadata) = 0;
  // ListenPacketContext with a time limit of its own.
  virtual Task<Result<PacketConnPtr>> DialUDP(MetadataPtr metadata) = 0;
  // Milliseconds; 65535 when not alive or no delay is known.
  virtual uint16_t LastDelay() const = 0;
  // Measures the delay to url through this proxy, records it and returns it in milliseconds.
  virtual Task<Result<uint16_t>> URLTest(Context ctx, std::string url) = 0;
};

// The group side of a proxy group.
class Group {
 public:
  virtual ~Group() = default;
  // The members now; with touch, marks the providers as used.
  virtual std::vector<ProxyPtr> GetProxies(bool touch) = 0;
  // Marks every provider of the group as used.
  virtual void Touch() = 0;
  // Tests every member at once: member name -> delay for those that answered; fails with
  // "get delay: all proxies timeout" when none did.
  virtual Task<Result<std::map<std::string, uint16_t>>> URLTest(Context ctx, std::string url) = 0;
};
using GroupPtr = std::shared_ptr<Group>;

}  // namespace core::constant

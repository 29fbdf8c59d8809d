#include "core/adapter/outboundgroup/relay.hpp"

#include <type_traits>

#include <boost/json/array.hpp>

#include "core/adapter/outbound/direct.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/bindconn.hpp"
#include "core/component/dialer/dialer.hpp"

namespace core::adapter::outboundgroup {

using constant::AdapterType;

// ---- the hop dialer ----

Task<Result<common::net::ConnPtr>> proxyDialer::DialContext(Context ctx, std::string network, std::string address) {
  auto m = addrToMetadata(address);
  if (!m) co_return Fail(m.error());
  MetadataPtr metadata = std::move(*m);
  constant::DialerPtr inner = dialer_;
  if (network.find("udp") != std::string::npos) {
    metadata->NetWork = constant::NetWork::UDP;
    auto peer = metadata->UDPAddr();
    if (!peer) co_return Fail(Errorf("invalid udp address: %s", address));
    auto pc = co_await proxy_->ListenPacketWithDialer(ctx, std::move(inner), std::move(metadata));
    if (!pc) co_return Fail(pc.error());
    co_return common::net::ConnPtr(common::net::NewBindPacketConn(std::move(*pc), *peer));
  }
  auto c = co_await proxy_->DialContextWithDialer(ctx, std::move(inner), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return common::net::ConnPtr(std::move(*c));
}

Task<Result<common::net::PacketConnPtr>> proxyDialer::ListenPacket(Context ctx, std::string, std::string,
                                                                   common::net::AddrPort rAddrPort) {
  auto m = addrToMetadata(rAddrPort.String());
  if (!m) co_return Fail(m.error());
  MetadataPtr metadata = std::move(*m);
  metadata->NetWork = constant::NetWork::UDP;
  constant::DialerPtr inner = dialer_;
  auto pc = co_await proxy_->ListenPacketWithDialer(ctx, std::move(inner), std::move(metadata));
  if (!pc) co_return Fail(pc.error());
  co_return common::net::PacketConnPtr(std::move(*pc));
}

// ---- the group ----

Result<std::shared_ptr<Relay>> NewRelay(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers) {
  // A relay never filters its members.
  GroupBaseSettings settings{
      .Base = outbound::BaseOption{.Name = option.Name,
                                   .Type = AdapterType::Relay,
                                   .Interface = option.Basic.Interface,
                                   .RoutingMark = option.Basic.RoutingMark},
      .Providers = std::move(providers),
  };
  auto parts = NewGroupBase(std::move(settings));
  if (!parts) return Fail(parts.error());
  return std::make_shared<Relay>(std::move(*parts));
}

std::pair<std::vector<ProxyPtr>, std::vector<ProxyPtr>> Relay::proxies(const constant::Metadata* metadata,
                                                                       bool touch) const {
  static const constant::Metadata none;
  const constant::Metadata& m = metadata ? *metadata : none;
  std::vector<ProxyPtr> leaves, chain;
  for (const auto& member : getProxies(touch)) {
    chain.push_back(member);
    ProxyPtr leaf = member;
    for (ProxyPtr next = member->Unwrap(m, touch); next; next = next->Unwrap(m, touch)) {
      chain.push_back(next);
      leaf = next;
    }
    if (leaf->Type() == AdapterType::Direct || leaf->Type() == AdapterType::Compatible) continue;
    leaves.push_back(std::move(leaf));
  }
  return {std::move(leaves), std::move(chain)};
}

namespace {

// The chain of hop dialers: the system dialer with the group's options, wrapped once per leaf
// but the last, in leaf order.
constant::DialerPtr chainDialer(const std::vector<ProxyPtr>& leaves, constant::DialOptions opts) {
  constant::DialerPtr d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(std::move(opts)));
  for (size_t i = 0; i + 1 < leaves.size(); ++i) d = std::make_shared<proxyDialer>(leaves[i], std::move(d));
  return d;
}

// Names, from the second-to-last entry back to the first, every proxy met on the way, then
// the relay itself (the last leaf named itself when it connected).
template <class C>
void appendChain(C& c, const std::vector<ProxyPtr>& chain, const constant::ProxyAdapter& relay) {
  for (size_t i = chain.size(); i-- > 1;) c.AppendToChains(*chain[i - 1]);
  c.AppendToChains(relay);
}

// A stream (C = ConnPtr) or a packet connection (C = PacketConnPtr) through the relay's leaves:
// direct without leaves, the one leaf on its own, else the last leaf through the chain of hop
// dialers, naming every proxy on the way in the connection's chain.
template <class C>
Task<Result<C>> openThroughLeaves(const Relay& relay, Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  constexpr bool stream = std::is_same_v<C, ConnPtr>;
  // GCC 12: no structured bindings in coroutines, and by-value arguments of coroutines inside
  // co_await are moved from named locals.
  auto found = relay.proxies(metadata.get(), true);
  const auto& leaves = found.first;
  const auto& chain = found.second;
  constant::DialOptions all = relay.DialOptions(std::move(opts));
  if (leaves.size() <= 1) {
    using AdapterPtr = std::shared_ptr<constant::ProxyAdapter>;
    AdapterPtr only = leaves.empty() ? AdapterPtr(outbound::NewDirect()) : AdapterPtr(leaves.front());
    if constexpr (stream) {
      co_return co_await only->DialContext(ctx, std::move(metadata), std::move(all));
    } else {
      co_return co_await only->ListenPacketContext(ctx, std::move(metadata), std::move(all));
    }
  }
  ProxyPtr last = leaves.back();
  constant::DialerPtr d = chainDialer(leaves, std::move(all));
  Result<C> c;
  if constexpr (stream) {
    c = co_await last->DialContextWithDialer(ctx, std::move(d), std::move(metadata));
  } else {
    c = co_await last->ListenPacketWithDialer(ctx, std::move(d), std::move(metadata));
  }
  if (!c) co_return c;
  appendChain(**c, chain, relay);
  co_return c;
}

}  // namespace

Task<Result<ConnPtr>> Relay::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  return openThroughLeaves<ConnPtr>(*this, ctx, std::move(metadata), std::move(opts));
}

Task<Result<PacketConnPtr>> Relay::ListenPacketContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  return openThroughLeaves<PacketConnPtr>(*this, ctx, std::move(metadata), std::move(opts));
}

bool Relay::SupportUDP() const {
  auto leaves = proxies(nullptr, false).first;
  if (leaves.empty()) return true;                              // the connection goes direct
  if (leaves.size() == 1) return leaves.front()->SupportUDP();  // dialed on its own
  // Every hop is reached through a dialer: the last one asks the hops before it for a packet
  // connection, unless it carries UDP over a stream, which they then only carry as a stream.
  bool packets = true;
  for (size_t i = leaves.size(); i-- > 0;) {
    const auto& leaf = leaves[i];
    if (!leaf->SupportWithDialer()) return false;
    if (!packets) continue;
    if (!leaf->SupportUDP()) return false;
    if (leaf->SupportUOT()) packets = false;
  }
  return true;
}

std::string Relay::Addr() const {
  auto leaves = proxies(nullptr, true).first;
  return leaves.empty() ? std::string() : leaves.back()->Addr();
}

boost::json::object Relay::MarshalJSON() const { return marshalGroup(getProxies(false), std::nullopt); }

}  // namespace core::adapter::outboundgroup

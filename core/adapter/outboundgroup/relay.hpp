// The "relay" group: chains its members. A connection goes to the first member's server,
// through it to the second's, and so on; the last member opens the connection to the
// destination. A member that is a group stands for the proxy it would use now, followed down
// to a plain adapter; DIRECT (and COMPATIBLE) leaves drop out of the chain.
//
//   auto r = NewRelay(option, providers);
//   auto c = co_await (*r)->DialContext(ctx, metadata, {});   // chain "r[A[B[C]]]" read inside out
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/adapter/outboundgroup/groupbase.hpp"
#include "core/adapter/outboundgroup/option.hpp"

namespace core::adapter::outboundgroup {

// Opens its connections through proxy, which reaches its own server through dialer.
class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(ProxyPtr proxy, constant::DialerPtr dialer) : proxy_(std::move(proxy)), dialer_(std::move(dialer)) {}

  // A stream to address through the hop; for a "udp" network, the hop's packet connection
  // bound to that one peer.
  Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // A packet connection through the hop for the peer rAddrPort.
  Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        common::net::AddrPort rAddrPort) override;
  // The same hop reached the same way.
  bool SameAs(const constant::Dialer& other) const override {
    const auto* d = dynamic_cast<const proxyDialer*>(&other);
    return d && d->proxy_ == proxy_ && d->dialer_ && dialer_ && dialer_->SameAs(*d->dialer_);
  }

 private:
  ProxyPtr proxy_;
  constant::DialerPtr dialer_;
};

class Relay final : public GroupBase {
 public:
  explicit Relay(GroupBaseParts parts) : GroupBase(std::move(parts)) {}

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  // True without leaves (the connection goes direct) and for one leaf that allows UDP. With
  // more, every hop must take a dialer and allow UDP, back to the last one that carries UDP
  // over a stream (the hops before it carry that stream).
  bool SupportUDP() const override;
  // The address of the last leaf; "" without leaves.
  std::string Addr() const override;
  // {"all": the members (not the leaves), "type": "Relay"}.
  boost::json::object MarshalJSON() const override;

  // The plain adapters the members stand for now (without Direct and Compatible ones), and
  // every proxy met on the way down, in order.
  std::pair<std::vector<ProxyPtr>, std::vector<ProxyPtr>> proxies(const constant::Metadata* metadata, bool touch) const;
};

Result<std::shared_ptr<Relay>> NewRelay(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers);

}  // namespace core::adapter::outboundgroup

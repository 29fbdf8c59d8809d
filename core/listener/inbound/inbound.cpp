/*
 * Puts the protocol listeners behind one InboundListener interface, so that a configured inbound
 * can be built first and started later. Each factory settles the listen address, copies the
 * options into a server record where the protocol takes one, and returns an object that has not
 * started listening. Listen starts the server and keeps its pointer; Address reads that pointer
 * and is "" while it is null, and Close goes through it too. The wrappers derive from base, which
 * holds the option record, the configuration made from it and the parsed address.
 */
#include "core/listener/inbound/inbound.hpp"

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/listener/config/records.hpp"
#include "core/listener/config/shadowsocks.hpp"
#include "core/listener/http/http.hpp"
#include "core/listener/mixed/mixed.hpp"
#include "core/listener/redir/redir.hpp"
#include "core/listener/shadowsocks_service/shadowsocks_service.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/listener/tproxy/tproxy.hpp"
#include "core/listener/tuic/tuic.hpp"
#include "core/listener/tun/tun.hpp"
#include "core/listener/tunnel/tunnel.hpp"
#include "core/listener/vmess/vmess.hpp"
#include "core/log/log.hpp"

namespace core::listener::inbound {

namespace net = common::net;
using constant::NatTablePtr;
using constant::TCPQueue;
using constant::UDPQueue;

namespace {

// Both closes, or the one that failed.
Status closeBoth(Status tcp, Status udp) {
  // Both closes have already run when this is called, so a failing TCP close does not keep the UDP
  // listener from being closed. If just one failed its error is returned unchanged; the combined
  // text is for two failures.
  if (!tcp && !udp) return Fail(Errorf("close tcp err: %s, close udp err: %s", tcp.error(), udp.error()));
  return !tcp ? tcp : udp;
}

template <class T>
Status closeIf(const std::shared_ptr<T>& l) {
  // A null pointer counts as closed, so Close succeeds before Listen and for a UDP side that was
  // never switched on.
  return l ? l->Close() : Status{};
}

// What every wrapper shares: the option record, its configuration and the listen address.
template <class O>
class base : public constant::InboundListener {
 public:
  // option_ is declared before config_ and is therefore initialised first; NewConfig depends on
  // that, because by then the option parameter has been moved from. Swapping the two members would
  // hand it an unconstructed record.
  base(std::string type, O option, net::IP ip)
      : option_(std::move(option)), config_(NewConfig(std::move(type), option_)), ip_(ip) {}
  std::string Name() const override { return option_.Base.NameStr; }
  // This is the configured address and is available before Listen, while Address asks the running
  // listener.
  std::string RawAddress() const override {
    return net::JoinHostPort(ip_.to_string(), std::to_string(option_.Base.Port));
  }
  constant::InboundConfigPtr Config() const override { return config_; }

 protected:
  adapter::inbound::Additions additions() const { return option_.Base.Additions(); }
  // The format takes the name and then the address. Listen has to store its listener before
  // calling this, or Address would still log "".
  void listening(std::string_view format) const { log::Infoln(format, Name(), Address()); }
  O option_;

 private:
  std::shared_ptr<const inbound::Config> config_;
  net::IP ip_;
};

// A TCP listener with an optional SOCKS UDP listener at the same address (HTTP, mixed, SOCKS,
// redirect), both or neither.
template <class O, class TCP>
class portPair final : public base<O> {
 public:
  // udp is passed separately, so option types for listeners without UDP need no such field.
  // message is kept as a view and must outlive the object; the factories pass string literals.
  portPair(std::string type, O option, net::IP ip, bool udp, std::string_view message)
      : base<O>(std::move(type), std::move(option), ip), udp_(udp), message_(message) {}
  std::string Address() const override { return tcp_ ? tcp_->Address() : ""; }
  Status Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr) override {
    auto tcp = TCP::New(this->RawAddress(), tcpIn, this->additions());
    if (!tcp) return Fail(tcp.error());
    if (udp_) {
      auto udp = socks::UDPListener::New(this->RawAddress(), udpIn, this->additions());
      if (!udp) {
        (void)(*tcp)->Close();
        return Fail(udp.error());
      }
      udpListener_ = *udp;
    }
    // Stored only once UDP, if wanted, has started too. When UDP fails, the TCP listener is closed
    // through the local result and tcp_ is left untouched, so a first failed Listen leaves nothing
    // for Close to do.
    tcp_ = *tcp;
    this->listening(message_);
    return {};
  }
  Status Close() override { return closeBoth(closeIf(tcp_), closeIf(udpListener_)); }

 private:
  bool udp_;
  std::string_view message_;
  std::shared_ptr<TCP> tcp_;
  std::shared_ptr<socks::UDPListener> udpListener_;
};

// Same both-or-neither start as portPair, but a class of its own because its UDP listener also
// needs the NAT table, which the other wrappers ignore.
class tproxyListener final : public base<TProxyOption> {
 public:
  using base::base;
  std::string Address() const override { return tcp_ ? tcp_->Address() : ""; }
  Status Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr nat) override {
    auto tcp = tproxy::Listener::New(RawAddress(), tcpIn, additions());
    if (!tcp) return Fail(tcp.error());
    if (option_.UDP) {
      auto udp = tproxy::UDPListener::New(RawAddress(), udpIn, nat, additions());
      if (!udp) {
        (void)(*tcp)->Close();
        return Fail(udp.error());
      }
      udp_ = *udp;
    }
    tcp_ = *tcp;
    listening("TProxy[%s] proxy listening at: %s");
    return {};
  }
  Status Close() override { return closeBoth(closeIf(tcp_), closeIf(udp_)); }

 private:
  std::shared_ptr<tproxy::Listener> tcp_;
  std::shared_ptr<tproxy::UDPListener> udp_;
};

// A server on several addresses (Shadowsocks, VMess).
template <class O>
class multiAddr final : public base<O> {
 public:
  using Start = std::function<Result<constant::MultiAddrListenerPtr>(TCPQueue, UDPQueue, adapter::inbound::Additions)>;
  // start hides which service is built: the factory binds the server record into it, and Listen
  // adds the queues and additions. message is a view here too and needs storage that outlives the
  // object.
  multiAddr(std::string type, O option, net::IP ip, Start start, std::string_view message)
      : base<O>(std::move(type), std::move(option), ip), start_(std::move(start)), message_(message) {}
  std::string Address() const override {
    if (!l_) return "";
    auto list = l_->AddrList();
    // A server may hold several addresses or none; the first one stands for it in the log and to
    // callers.
    return list.empty() ? "" : list.front().String();
  }
  Status Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr) override {
    auto l = start_(std::move(tcpIn), std::move(udpIn), this->additions());
    if (!l) return Fail(l.error());
    l_ = *l;
    this->listening(message_);
    return {};
  }
  Status Close() override { return closeIf(l_); }

 private:
  Start start_;
  std::string_view message_;
  constant::MultiAddrListenerPtr l_;
};

// Keeps two forms of the settings: the option record in base for the configuration, and record_
// for the server that Listen starts later. The address comes from the UDP side, since TUIC runs
// over QUIC.
class tuicListener final : public base<TuicOption> {
 public:
  tuicListener(TuicOption option, net::IP ip, config::TuicServer record)
      : base("tuic", std::move(option), ip), record_(std::move(record)) {}
  std::string Address() const override {
    if (!l_) return "";
    auto list = l_->UDPAddrs();
    return list.empty() ? "" : list.front().String();
  }
  Status Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr) override {
    auto l = tuic::New(std::move(tcpIn), std::move(udpIn), additions(), record_);
    if (!l) return Fail(l.error());
    l_ = *l;
    listening("Tuic[%s] proxy listening at: %s");
    return {};
  }
  Status Close() override { return closeIf(l_); }

 private:
  config::TuicServer record_;
  tuic::ListenerPtr l_;
};

// Follows tuicListener in keeping a ready server record until Listen; the conversion that can fail
// was done in NewTun.
class tunListener final : public base<TunOption> {
 public:
  tunListener(TunOption option, net::IP ip, config::Tun record)
      : base("tun", std::move(option), ip), record_(std::move(record)) {}
  std::string Address() const override { return l_ ? l_->Address() : ""; }
  Status Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr) override {
    auto l = tun::New(std::move(tcpIn), std::move(udpIn), additions(), record_);
    if (!l) return Fail(l.error());
    l_ = *l;
    listening("Tun[%s] proxy listening at: %s");
    return {};
  }
  Status Close() override { return closeIf(l_); }

 private:
  config::Tun record_;
  tun::ListenerPtr l_;
};

// Forwards TCP, UDP or both to one fixed target, as the Network list says; either pointer may be
// null while the other runs.
class tunnelListener final : public base<TunnelOption> {
 public:
  using base::base;
  std::string Address() const override {
    if (tcp_) return tcp_->Address();
    return udp_ ? udp_->Address() : "";
  }
  // Each network in order; a start error closes what this call started and is returned.
  Status Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr) override {
    // Clearing the pointers matters as much as closing: Address goes back to "", and a later Close
    // does not close the same listeners again.
    auto undo = [this] {
      (void)closeIf(tcp_);
      (void)closeIf(udp_);
      tcp_ = nullptr;
      udp_ = nullptr;
    };
    // With "tcp", "tcp", "udp" the first entry starts TCP, the second is skipped and the third
    // starts UDP. An empty list starts nothing and still returns success.
    for (const auto& network : option_.Network) {
      if (network == "tcp") {
        if (tcp_) continue;  // listed twice: the forward already runs
        auto l = tunnel::Listener::New(RawAddress(), option_.Target, option_.Base.SpecialProxy, tcpIn, additions());
        if (!l) {
          undo();
          return Fail(l.error());
        }
        tcp_ = *l;
      } else if (network == "udp") {
        if (udp_) continue;
        auto l =
            tunnel::PacketConn::NewUDP(RawAddress(), option_.Target, option_.Base.SpecialProxy, udpIn, additions());
        if (!l) {
          undo();
          return Fail(l.error());
        }
        udp_ = *l;
      } else {
        log::Warnln("unknown network type: %s, passed", network);
        // Unknown names are skipped, not treated as errors, so the remaining entries still start.
        continue;
      }
      log::Infoln("Tunnel[%s](%s/%s)proxy listening at: %s", Name(), network, option_.Target, Address());
    }
    return {};
  }
  Status Close() override { return closeBoth(closeIf(tcp_), closeIf(udp_)); }

 private:
  std::shared_ptr<tunnel::Listener> tcp_;
  std::shared_ptr<tunnel::PacketConn> udp_;
};

// The listen address: an IP literal; empty binds 127.0.0.1, or every IPv4 address with
// allow-lan, and is written back into the record.
Result<net::IP> listenIP(BaseOption& b, bool allowLan) {
  // allowLan matters only when no address is written; an explicit one is kept either way. Filling
  // in the record here, before base is built, lets NewConfig see the address actually used.
  if (b.Listen.empty()) b.Listen = allowLan ? "0.0.0.0" : "127.0.0.1";
  return net::ParseIP(b.Listen);
}

}  // namespace

Result<InboundListenerPtr> NewHTTP(HTTPOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  // The false switches UDP off, so this inbound never creates a SOCKS UDP listener.
  return std::make_shared<portPair<HTTPOption, http::Listener>>("http", std::move(option), *ip, false,
                                                                "HTTP[%s] proxy listening at: %s");
}

Result<InboundListenerPtr> NewRedir(RedirOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  return std::make_shared<portPair<RedirOption, redir::Listener>>("redir", std::move(option), *ip, false,
                                                                  "Redir[%s] proxy listening at: %s");
}

Result<InboundListenerPtr> NewMixed(MixedOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  // Read before the record is moved into the wrapper, so the flag does not depend on a moved-from
  // object.
  const bool udp = option.UDP;
  return std::make_shared<portPair<MixedOption, mixed::Listener>>("mixed", std::move(option), *ip, udp,
                                                                  "Mixed(http+socks)[%s] proxy listening at: %s");
}

Result<InboundListenerPtr> NewSocks(SocksOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  const bool udp = option.UDP;
  return std::make_shared<portPair<SocksOption, socks::Listener>>("socks", std::move(option), *ip, udp,
                                                                  "SOCKS[%s] proxy listening at: %s");
}

Result<InboundListenerPtr> NewTProxy(TProxyOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  return std::make_shared<tproxyListener>("tproxy", std::move(option), *ip);
}

Result<InboundListenerPtr> NewShadowSocks(ShadowSocksOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  config::ShadowsocksServer ss{.Enable = true,
                               .Listen = net::JoinHostPort(ip->to_string(), std::to_string(option.Base.Port)),
                               .Password = option.Password,
                               .Cipher = option.Cipher};
  // ss is captured by copy because the function runs at Listen, long after this factory has
  // returned. It stays unchanged inside, so a repeated Listen starts from the same settings.
  auto start = [ss](TCPQueue tcpIn, UDPQueue udpIn, adapter::inbound::Additions a) {
    return shadowsocks_service::New(ss, std::move(tcpIn), std::move(udpIn), std::move(a));
  };
  return std::make_shared<multiAddr<ShadowSocksOption>>("shadowsocks", std::move(option), *ip, start,
                                                        "ShadowSocks[%s] proxy listening at: %s");
}

Result<InboundListenerPtr> NewVmess(VmessOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  config::VmessServer vs{.Enable = true,
                         .Listen = net::JoinHostPort(ip->to_string(), std::to_string(option.Base.Port))};
  // The values are matched by position, so their order has to follow the fields of the server's
  // user record.
  for (const auto& u : option.Users) vs.Users.push_back({u.Username, u.UUID, u.AlterID});
  // The return type is spelled out because vmess::New gives its own pointer type, which is
  // converted to the general one that Start promises.
  auto start = [vs](TCPQueue tcpIn, UDPQueue udpIn,
                    adapter::inbound::Additions a) -> Result<constant::MultiAddrListenerPtr> {
    auto l = vmess::New(vs, std::move(tcpIn), std::move(udpIn), std::move(a));
    if (!l) return Fail(l.error());
    return constant::MultiAddrListenerPtr(*l);
  };
  return std::make_shared<multiAddr<VmessOption>>("vmess", std::move(option), *ip, start,
                                                  "Vmess[%s] proxy listening at: %s");
}

Result<InboundListenerPtr> NewTuic(TuicOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  // The fields are copied, not moved, because option itself goes on to base and has to stay
  // complete for the configuration. Designated initialisers must also keep the order in which the
  // record declares its fields.
  config::TuicServer ts{.Enable = true,
                        .Listen = net::JoinHostPort(ip->to_string(), std::to_string(option.Base.Port)),
                        .Token = option.Token,
                        .Certificate = option.Certificate,
                        .PrivateKey = option.PrivateKey,
                        .CongestionController = option.CongestionController,
                        .MaxIdleTime = option.MaxIdleTime,
                        .AuthenticationTimeout = option.AuthenticationTimeout,
                        .ALPN = option.ALPN,
                        .MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize};
  return std::make_shared<tuicListener>(std::move(option), *ip, std::move(ts));
}

Result<InboundListenerPtr> NewTun(TunOption option, bool allowLan) {
  // The address goes only to base, for RawAddress and the configuration, and not into the TUN
  // record. A malformed one still makes the factory fail.
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  auto stack = constant::TUNStackSpec::Lookup(option.Stack);
  // An unknown stack name is refused while the inbound is being built, before any device is
  // touched.
  if (!stack) return Fail(Error("invalid tun stack"));
  config::Tun t;
  t.Enable = true;
  t.Device = option.Device;
  t.Stack = *stack;
  t.DNSHijack = option.DNSHijack;
  t.AutoRoute = option.AutoRoute;
  t.AutoDetectInterface = option.AutoDetectInterface;
  t.MTU = option.MTU;
  // Runs one conversion over four prefix lists. The pairs hold pointers because the elements of a
  // braced list are copies; through them the result lands in t itself. The first list that fails
  // to convert ends the factory, and the half-filled t is dropped.
  for (auto [from, to] : {std::pair{&option.Inet4Address, &t.Inet4Address},
                          {&option.Inet6Address, &t.Inet6Address},
                          {&option.Inet4RouteAddress, &t.Inet4RouteAddress},
                          {&option.Inet6RouteAddress, &t.Inet6RouteAddress}}) {
    auto list = config::StringSliceToListenPrefixSlice(*from);
    if (!list) return Fail(list.error());
    *to = std::move(*list);
  }
  t.StrictRoute = option.StrictRoute;
  t.IncludeUID = option.IncludeUID;
  t.IncludeUIDRange = option.IncludeUIDRange;
  t.ExcludeUID = option.ExcludeUID;
  t.ExcludeUIDRange = option.ExcludeUIDRange;
  t.IncludeAndroidUser = option.IncludeAndroidUser;
  t.IncludePackage = option.IncludePackage;
  t.ExcludePackage = option.ExcludePackage;
  t.EndpointIndependentNat = option.EndpointIndependentNat;
  t.UDPTimeout = option.UDPTimeout;
  return std::make_shared<tunListener>(std::move(option), *ip, std::move(t));
}

Result<InboundListenerPtr> NewTunnel(TunnelOption option, bool allowLan) {
  auto ip = listenIP(option.Base, allowLan);
  if (!ip) return Fail(ip.error());
  // Network names are not checked here; that happens in Listen, so an unknown one does not stop
  // the inbound from being built.
  return std::make_shared<tunnelListener>("tunnel", std::move(option), *ip);
}

}  // namespace core::listener::inbound

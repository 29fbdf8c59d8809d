#include "core/listener/listener.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/listener/http/http.hpp"
#include "core/listener/mixed/mixed.hpp"
#include "core/listener/redir/redir.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/listener/tunnel/tunnel.hpp"
#include "core/log/log.hpp"

namespace core::listener {

namespace net = common::net;

namespace {

std::atomic<bool> allowLan{false};
std::atomic<std::shared_ptr<const std::string>> bindAddress{std::make_shared<const std::string>("*")};

// A slot: its lock orders the re-creations; the atomic lets GetPorts read it without the lock.
template <class T>
struct slot {
  std::mutex mu;
  std::atomic<std::shared_ptr<T>> running;
};

template <class TCP>
struct pair {
  std::shared_ptr<TCP> tcp;
  std::shared_ptr<socks::UDPListener> udp;
};

slot<http::Listener> httpSlot;
slot<pair<socks::Listener>> socksSlot;
slot<pair<mixed::Listener>> mixedSlot;
slot<redir::Listener> redirSlot;

int portOf(const std::string& address) {
  auto split = net::SplitHostPort(address);
  if (!split) return 0;
  int p = 0;
  auto [end, ec] = std::from_chars(split->second.data(), split->second.data() + split->second.size(), p);
  return ec == std::errc() && end == split->second.data() + split->second.size() ? p : 0;
}

std::string wantedAddr(int port) { return genAddr(BindAddress(), port, AllowLan()); }

// B: a TCP listener and the SOCKS UDP listener at the same address, both or neither.
template <class TCP>
Status reCreatePair(slot<pair<TCP>>& s, int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                  std::string_view errText, std::string_view okText) {
  std::lock_guard l(s.mu);
  const std::string addr = wantedAddr(port);
  if (auto cur = s.running.load()) {
    if (cur->tcp->RawAddress() == addr && cur->udp->RawAddress() == addr) return {};
    (void)cur->tcp->Close();
    (void)cur->udp->Close();
    s.running.store(nullptr);
  }
  if (portIsZero(addr)) return {};
  auto tcp = TCP::New(addr, tcpIn, {});
  if (!tcp) {
    log::Errorln(errText, tcp.error());
    return Fail(tcp.error());
  }
  auto udp = socks::UDPListener::New(addr, udpIn, {});
  if (!udp) {
    (void)(*tcp)->Close();
    log::Errorln(errText, udp.error());
    return Fail(udp.error());
  }
  s.running.store(std::make_shared<pair<TCP>>(pair<TCP>{*tcp, *udp}));
  log::Infoln(okText, (*tcp)->Address());
  return {};
}

// The running forwards, by "network/address/target/proxy".
struct forwards {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<tunnel::Listener>> tcp;
  std::map<std::string, std::shared_ptr<tunnel::PacketConn>> udp;
};
forwards& tunnels() {
  static forwards f;
  return f;
}

}  // namespace

void SetAllowLan(bool allow) { allowLan.store(allow); }
bool AllowLan() { return allowLan.load(); }
void SetBindAddress(std::string address) { bindAddress.store(std::make_shared<const std::string>(std::move(address))); }
std::string BindAddress() { return *bindAddress.load(); }

std::string genAddr(std::string_view bind, int port, bool lan) {
  if (!lan) return Sprintf("127.0.0.1:%d", port);
  if (bind == "*") return Sprintf(":%d", port);
  std::string host(bind);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, std::to_string(port));
}

bool portIsZero(std::string_view addr) {
  auto split = net::SplitHostPort(addr);
  return !split || split->second.empty() || split->second == "0";
}

Status ReCreateHTTP(int port, constant::TCPQueue tcpIn) {
  std::lock_guard l(httpSlot.mu);
  const std::string addr = wantedAddr(port);
  if (auto cur = httpSlot.running.load()) {
    if (cur->RawAddress() == addr) return {};
    (void)cur->Close();
    httpSlot.running.store(nullptr);
  }
  if (portIsZero(addr)) return {};
  auto h = http::Listener::New(addr, tcpIn, {}, true);
  if (!h) {
    log::Errorln("Start HTTP server error: %s", h.error());
    return Fail(h.error());
  }
  httpSlot.running.store(*h);
  log::Infoln("HTTP proxy listening at: %s", (*h)->Address());
  return {};
}

Status ReCreateSocks(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  return reCreatePair(socksSlot, port, std::move(tcpIn), std::move(udpIn), "Start SOCKS server error: %s",
               "SOCKS proxy listening at: %s");
}

Status ReCreateMixed(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  return reCreatePair(mixedSlot, port, std::move(tcpIn), std::move(udpIn), "Start Mixed(http+socks) server error: %s",
               "Mixed(http+socks) proxy listening at: %s");
}

Status ReCreateRedir(int port, constant::TCPQueue tcpIn, constant::UDPQueue, constant::NatTablePtr) {
  std::lock_guard l(redirSlot.mu);
  const std::string addr = wantedAddr(port);
  if (auto cur = redirSlot.running.load()) {
    if (cur->RawAddress() == addr) return {};
    (void)cur->Close();
    redirSlot.running.store(nullptr);
  }
  if (portIsZero(addr)) return {};
  auto r = redir::Listener::New(addr, tcpIn, {});
  if (!r) {
    log::Errorln("Start Redir server error: %s", r.error());
    return Fail(r.error());
  }
  redirSlot.running.store(*r);
  log::Warnln("Failed to start Redir UDP Listener: %s", Error("not supported on current platform"));
  log::Infoln("Redirect proxy listening at: %s", (*r)->Address());
  return {};
}

boost::json::object Ports::MarshalJSON() const {
  return {{"port", Port},           {"socks-port", SocksPort},        {"redir-port", RedirPort},
          {"tproxy-port", TProxyPort}, {"mixed-port", MixedPort},     {"ss-config", ShadowSocksConfig},
          {"vmess-config", VmessConfig}};
}

Ports GetPorts() {
  Ports p;
  if (auto h = httpSlot.running.load()) p.Port = portOf(h->Address());
  if (auto s = socksSlot.running.load()) p.SocksPort = portOf(s->tcp->Address());
  if (auto m = mixedSlot.running.load()) p.MixedPort = portOf(m->tcp->Address());
  if (auto r = redirSlot.running.load()) p.RedirPort = portOf(r->Address());
  return p;
}

void PatchTunnel(const std::vector<config::Tunnel>& list, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  struct addrProxy {
    std::string network, addr, target, proxy;
    std::string key() const { return network + "/" + addr + "/" + target + "/" + proxy; }
  };
  std::vector<addrProxy> wanted;
  for (const auto& t : list) {
    for (const auto& n : t.Network) wanted.push_back({n == "tcp" ? "tcp" : "udp", t.Address, t.Target, t.Proxy});
  }
  auto& f = tunnels();
  std::lock_guard l(f.mu);
  std::set<std::string> keep;
  for (const auto& w : wanted) keep.insert(w.key());
  // Every close before the first start: a forward that moves keeps no address taken.
  auto closeUnwanted = [&keep](auto& running) {
    for (auto it = running.begin(); it != running.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      (void)it->second->Close();
      it = running.erase(it);
    }
  };
  closeUnwanted(f.tcp);
  closeUnwanted(f.udp);
  for (const auto& w : wanted) {
    const std::string key = w.key();
    if (w.network == "tcp") {
      if (f.tcp.contains(key)) continue;
      auto fw = tunnel::Listener::New(w.addr, w.target, w.proxy, tcpIn, {});
      if (!fw) {
        log::Errorln("Start tunnel %s error: %s", w.target, fw.error());
        continue;
      }
      f.tcp[key] = *fw;
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", w.target, w.proxy, (*fw)->Address());
    } else {
      if (f.udp.contains(key)) continue;
      auto fw = tunnel::PacketConn::NewUDP(w.addr, w.target, w.proxy, udpIn, {});
      if (!fw) {
        log::Errorln("Start tunnel %s error: %s", w.target, fw.error());
        continue;
      }
      f.udp[key] = *fw;
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", w.target, w.proxy, (*fw)->Address());
    }
  }
}

}  // namespace core::listener

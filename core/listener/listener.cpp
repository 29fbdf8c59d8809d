/*
 * Keeps the process's main inbound listeners in step with the settings: a ReCreate call compares
 * the wanted setting with the running or last one, leaves an unchanged listener alone, and
 * otherwise stops it before starting its successor. Each kind has a slot whose mutex puts these
 * changes in order, while its atomic pointer lets GetPorts and the getters read without waiting.
 * Forwards live in maps instead, which PatchTunnel brings in line with a whole list. The allow-LAN
 * flag and bind address are shared by the port-based listeners and are read when a ReCreate call
 * runs.
 */
#include "core/listener/listener.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/listener/http/http.hpp"
#include "core/listener/mixed/mixed.hpp"
#include "core/listener/redir/redir.hpp"
#include "core/listener/shadowsocks/shadowsocks.hpp"
#include "core/listener/shadowsocks_service/shadowsocks_service.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/listener/tproxy/tproxy.hpp"
#include "core/listener/vmess/vmess.hpp"
#include "core/listener/tunnel/tunnel.hpp"
#include "core/log/log.hpp"

namespace core::listener {

namespace net = common::net;

namespace {

std::atomic<bool> allowLan{false};
// Held through a shared pointer so that a reader can copy the text while SetBindAddress swaps in
// another.
std::atomic<std::shared_ptr<const std::string>> bindAddress{std::make_shared<const std::string>("*")};

// A slot: its lock orders the re-creations; the atomic lets GetPorts read it without the lock.
template <class T>
struct slot {
  std::mutex mu;
  std::atomic<std::shared_ptr<T>> running;
};

// Both members are set once a pair is in its slot, so reCreatePair uses them without a null test.
template <class TCP>
struct pair {
  std::shared_ptr<TCP> tcp;
  std::shared_ptr<socks::UDPListener> udp;
};

slot<http::Listener> httpSlot;
slot<pair<socks::Listener>> socksSlot;
slot<pair<mixed::Listener>> mixedSlot;
// Redirect and TProxy: the TCP listener with or without the transparent UDP listener.
template <class TCP>
struct optionalPair {
  std::shared_ptr<TCP> tcp;
  // Null when the UDP listener could not start; test it before use.
  std::shared_ptr<tproxy::UDPListener> udp;
};
slot<optionalPair<redir::Listener>> redirSlot;
slot<optionalPair<tproxy::Listener>> tproxySlot;

// A protocol server with the setting it was started with.
template <class L, class Record>
struct server {
  L listener;
  // Kept for comparison with the next setting, and the source of the vmess text in GetPorts.
  Record record;
};
slot<server<constant::MultiAddrListenerPtr, config::ShadowsocksServer>> ssSlot;
slot<server<constant::MultiAddrListenerPtr, config::VmessServer>> vmessSlot;
slot<tuic::Listener> tuicSlot;
slot<tun::Listener> tunSlot;
// Starts as a default record, not null, so LastTuicConf can dereference it before the first
// ReCreateTuic.
std::atomic<std::shared_ptr<const config::TuicServer>> lastTuicConf{std::make_shared<const config::TuicServer>()};
std::atomic<std::shared_ptr<const config::Tun>> lastTunConf{std::make_shared<const config::Tun>()};
std::mutex redirToTunMux, autoRedirMux;

int portOf(const std::string& address) {
  auto split = net::SplitHostPort(address);
  if (!split) return 0;
  int p = 0;
  auto [end, ec] = std::from_chars(split->second.data(), split->second.data() + split->second.size(), p);
  return ec == std::errc() && end == split->second.data() + split->second.size() ? p : 0;
}

// Built afresh on each call, so a change of the flag or bind address shows up as a different
// address and restarts the listener at its next ReCreate call, even with the same port.
std::string wantedAddr(int port) { return genAddr(BindAddress(), port, AllowLan()); }

// B: a TCP listener and the SOCKS UDP listener at the same address, both or neither.
template <class TCP>
Status reCreatePair(slot<pair<TCP>>& s, int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                    std::string_view errText, std::string_view okText) {
  // Held through the close and the start, so two calls for one slot cannot both try to bind.
  std::lock_guard l(s.mu);
  const std::string addr = wantedAddr(port);
  if (auto cur = s.running.load()) {
    // Both halves must match; if either differs, both are replaced.
    if (cur->tcp->RawAddress() == addr && cur->udp->RawAddress() == addr) return {};
    (void)cur->tcp->Close();
    (void)cur->udp->Close();
    // Emptied before the new start: should that fail, the slot does not show a closed pair, and a
    // later call with the same port tries again.
    s.running.store(nullptr);
  }
  // Port 0 means off. The old pair is already closed here, so this is how a listener is stopped.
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
  // Stored only after both halves have started, so a reader of the slot gets a complete pair or
  // none.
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

// Takes effect on a running listener only when its ReCreate function is next called.
void SetAllowLan(bool allow) { allowLan.store(allow); }
bool AllowLan() { return allowLan.load(); }
void SetBindAddress(std::string address) { bindAddress.store(std::make_shared<const std::string>(std::move(address))); }
// The loaded pointer lives until the copy is made, so a concurrent SetBindAddress cannot pull the
// string away.
std::string BindAddress() { return *bindAddress.load(); }

// Without lan the bind address is ignored and the result is loopback. With it, "*" gives an empty
// host, so port 7890 becomes ":7890", and another bind address is joined with the port.
std::string genAddr(std::string_view bind, int port, bool lan) {
  if (!lan) return Sprintf("127.0.0.1:%d", port);
  if (bind == "*") return Sprintf(":%d", port);
  std::string host(bind);
  // A bracketed IPv6 address is passed on bare: "[::1]" becomes "::1". The size test also keeps
  // front and back off an empty string.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, std::to_string(port));
}

// An address that does not split counts as port zero too, so the callers treat it as switched off
// rather than as an error.
bool portIsZero(std::string_view addr) {
  auto split = net::SplitHostPort(addr);
  return !split || split->second.empty() || split->second == "0";
}

Status ReCreateHTTP(int port, constant::TCPQueue tcpIn) {
  std::lock_guard l(httpSlot.mu);
  const std::string addr = wantedAddr(port);
  if (auto cur = httpSlot.running.load()) {
    // Compares the address asked for at the start, not the bound one from Address, so the same
    // request leaves the listener and its connections untouched.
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
  return {};
}

Status ReCreateMixed(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  return reCreatePair(mixedSlot, port, std::move(tcpIn), std::move(udpIn), "Start Mixed(http+socks) server error: %s",
                      "Mixed(http+socks) proxy listening at: %s");
  return {};
}

namespace {

// C: a TCP listener whose transparent UDP listener may fail (a warning) and is not retried
// while the address stays.
template <class TCP>
Status reCreateOptionalPair(slot<optionalPair<TCP>>& s, int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                            constant::NatTablePtr natTable, std::string_view errText, std::string_view warnText,
                            std::string_view okText) {
  std::lock_guard l(s.mu);
  const std::string addr = wantedAddr(port);
  if (auto cur = s.running.load()) {
    if (cur->tcp->RawAddress() == addr) return {};
    (void)cur->tcp->Close();
    if (cur->udp) (void)cur->udp->Close();
    s.running.store(nullptr);
  }
  if (portIsZero(addr)) return {};
  auto tcp = TCP::New(addr, tcpIn, {});
  if (!tcp) {
    log::Errorln(errText, tcp.error());
    return Fail(tcp.error());
  }
  // The UDP half is filled in before the store below; after that the pair is not changed, so
  // readers need no lock.
  auto running = std::make_shared<optionalPair<TCP>>(optionalPair<TCP>{*tcp, nullptr});
  auto udp = tproxy::UDPListener::New(addr, udpIn, std::move(natTable), {});
  if (udp) {
    running->udp = *udp;
  } else {
    // Only a warning: the TCP listener goes on alone and the call still succeeds.
    log::Warnln(warnText, udp.error());
  }
  s.running.store(running);
  log::Infoln(okText, (*tcp)->Address());
  return {};
}

// Logs one line for each address; text needs one placeholder for it.
void logAddrs(const constant::MultiAddrListenerPtr& l, std::string_view text) {
  for (const auto& a : l->AddrList()) log::Infoln(text, a.String());
}

// Puts the protocol server of a parsed setting in its slot: nothing changes while the running
// one was started with the same setting; otherwise the running one stops and, unless the
// setting is disabled, start() makes the new one.
template <class Record, class Start>
Status reCreateServer(slot<server<constant::MultiAddrListenerPtr, Record>>& s, const Record& wanted, Start start,
                      std::string_view errText, std::string_view okText) {
  std::lock_guard l(s.mu);
  if (auto cur = s.running.load()) {
    // The String forms stand for the records, so a change counts only if it shows in that text.
    if (cur->record.String() == wanted.String()) return {};
    (void)cur->listener->Close();
    // With the slot empty, a failed start is not mistaken for a running server, and the same
    // setting is tried again on the next call.
    s.running.store(nullptr);
  }
  if (!wanted.Enable) return {};
  auto started = start();
  if (!started) {
    log::Errorln(errText, started.error());
    return Fail(started.error());
  }
  constant::MultiAddrListenerPtr running = *started;
  s.running.store(std::make_shared<server<constant::MultiAddrListenerPtr, Record>>(
      server<constant::MultiAddrListenerPtr, Record>{running, wanted}));
  logAddrs(running, okText);
  return {};
}

}  // namespace

Status ReCreateRedir(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable) {
  return reCreateOptionalPair(redirSlot, port, std::move(tcpIn), std::move(udpIn), std::move(natTable),
                              "Start Redir server error: %s", "Failed to start Redir UDP Listener: %s",
                              "Redirect proxy listening at: %s");
}

Status ReCreateTProxy(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable) {
  return reCreateOptionalPair(tproxySlot, port, std::move(tcpIn), std::move(udpIn), std::move(natTable),
                              "Start TProxy server error: %s", "Failed to start TProxy UDP Listener: %s",
                              "TProxy server listening at: %s");
}

Status ReCreateShadowSocks(const std::string& text, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  // An empty text skips the parse and leaves the default record as the wanted setting.
  config::ShadowsocksServer wanted;
  if (!text.empty()) {
    // A setting that does not parse changes nothing: the running inbound stays as it was.
    auto u = shadowsocks::ParseSSURL(text);
    if (!u) {
      log::Errorln("Start ShadowSocks server error: %s", u.error());
      return Fail(u.error());
    }
    wanted = {.Enable = true, .Listen = u->Listen, .Password = u->Password, .Cipher = u->Cipher};
  }
  // The lambda moves the queues out, which works because reCreateServer calls start at most once.
  return reCreateServer(
      ssSlot, wanted, [&] { return shadowsocks_service::New(wanted, std::move(tcpIn), std::move(udpIn)); },
      "Start ShadowSocks server error: %s", "ShadowSocks proxy listening at: %s");
}

Status ReCreateVmess(const std::string& text, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  config::VmessServer wanted;
  if (!text.empty()) {
    // A setting that does not parse changes nothing: the running inbound stays as it was.
    auto u = vmess::ParseVmessURL(text);
    if (!u) {
      log::Errorln("Start Vmess server error: %s", u.error());
      return Fail(u.error());
    }
    // The URL describes a single user, so the record's list gets one entry.
    auto [listen, name, uuid] = *u;
    wanted = {.Enable = true, .Listen = listen, .Users = {{name, uuid, 1}}};
  }
  return reCreateServer(
      vmessSlot, wanted, [&] { return vmess::New(wanted, std::move(tcpIn), std::move(udpIn)); },
      "Start Vmess server error: %s", "Vmess proxy listening at: %s");
}

Status ReCreateTuic(const config::TuicServer& record, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  std::lock_guard l(tuicSlot.mu);
  // Whatever happens, the given setting is the last one asked for.
  struct remember {
    const config::TuicServer& r;
    ~remember() { lastTuicConf.store(std::make_shared<const config::TuicServer>(r)); }
  } last{record};
  // Compared with the running server, not with lastTuicConf, so a setting whose start failed is
  // tried again when given once more. ReCreateTun differs in this.
  if (auto cur = tuicSlot.running.load()) {
    if (cur->Config().String() == record.String()) return {};
    (void)cur->Close();
    tuicSlot.running.store(nullptr);
  }
  if (!record.Enable) return {};
  auto started = tuic::New(std::move(tcpIn), std::move(udpIn), {}, record);
  if (!started) {
    log::Errorln("Start Tuic server error: %s", started.error());
    return Fail(started.error());
  }
  tuicSlot.running.store(*started);
  for (const auto& a : (*started)->UDPAddrs()) log::Infoln("Tuic proxy listening at: %s", a);
  return {};
}

// Compares with the last setting asked for, whether or not its start succeeded.
bool hasTunConfigChange(const config::Tun& record) { return config::TunChanged(*lastTunConf.load(), record); }

// Takes no lock itself: ReCreateTun calls it with tunSlot.mu held, and that mutex is not
// recursive. Resetting lastTunConf makes the next comparison start from a default record.
void Cleanup() {
  if (auto cur = tunSlot.running.load()) (void)cur->Close();
  tunSlot.running.store(nullptr);
  lastTunConf.store(std::make_shared<const config::Tun>());
}

Status ReCreateTun(const config::Tun& record, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  std::lock_guard l(tunSlot.mu);
  // A failed start keeps the failed setting too: only a changed setting tries again.
  struct remember {
    const config::Tun& r;
    // Runs on every return and before the lock is released, since it is declared after it. Until
    // then lastTunConf still holds the previous setting, which the comparison below depends on.
    ~remember() { lastTunConf.store(std::make_shared<const config::Tun>(r)); }
  } last{record};
  if (!hasTunConfigChange(record)) {
    // With an unchanged setting the adapter stays up and only its default interface is flushed;
    // after a failed start there is none to flush.
    if (auto cur = tunSlot.running.load()) cur->FlushDefaultInterface();
    return {};
  }
  // The old adapter is closed before the new one is made. This also resets lastTunConf, but the
  // guard above writes the given record on return.
  Cleanup();
  if (!record.Enable) return {};
  auto started = tun::New(std::move(tcpIn), std::move(udpIn), {}, record);
  if (!started) {
    log::Errorln("Start TUN listening error: %s", started.error());
    return Fail(started.error());
  }
  tunSlot.running.store(*started);
  log::Infoln("[TUN] Tun adapter listening at: %s", (*started)->Address());
  return {};
}

// Does nothing without interfaces or without a running, enabled tun; otherwise it logs that the
// system is not supported.
void ReCreateRedirToTun(const std::vector<std::string>& ifaces) {
  std::lock_guard l(redirToTunMux);
  if (ifaces.empty()) return;
  auto cur = tunSlot.running.load();
  if (!cur || !cur->Config().Enable) return;
  log::Errorln("Attached tc ebpf program error: %v", Error("system not supported"));
}

void ReCreateAutoRedir(const std::vector<std::string>& ifaces, constant::TCPQueue, constant::UDPQueue) {
  std::lock_guard l(autoRedirMux);
  if (ifaces.empty()) return;
  log::Errorln("Start auto redirect server error: %s", Error("system not supported"));
}

config::Tun LastTunConf() { return *lastTunConf.load(); }
config::TuicServer LastTuicConf() { return *lastTuicConf.load(); }
// Null while no tun runs. The caller shares ownership, so the object outlives its removal from the
// slot, though it may be closed by then.
tun::ListenerPtr TunListener() { return tunSlot.running.load(); }
tuic::ListenerPtr TuicListener() { return tuicSlot.running.load(); }

namespace {

// A server setting's JSON text with its secrets blanked, for replies that leave the core.
std::string withoutSecrets(const std::string& text) {
  if (text.empty()) return text;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  // A text that is not a JSON object gives an empty string instead of passing through, as its
  // secrets could not be found.
  if (ec || !v.is_object()) return "";
  auto& o = v.as_object();
  // Tested first so that a setting without a password does not gain the key.
  if (o.contains("Password")) o["Password"] = "";
  if (auto* users = o.if_contains("Users"); users && users->is_array()) {
    for (auto& u : users->as_array()) {
      // Blanks each user's UUID and keeps the other keys, so the reply still shows who is
      // configured.
      if (u.is_object()) u.as_object()["UUID"] = "";
    }
  }
  return boost::json::serialize(v);
}

}  // namespace

// The blanking happens here alone: the fields of Ports keep the full texts, secrets included, so
// send this form outside and not the fields.
boost::json::object Ports::MarshalJSON() const {
  return {{"port", Port},
          {"socks-port", SocksPort},
          {"redir-port", RedirPort},
          {"tproxy-port", TProxyPort},
          {"mixed-port", MixedPort},
          {"ss-config", withoutSecrets(ShadowSocksConfig)},
          {"vmess-config", withoutSecrets(VmessConfig)}};
}

// Takes no slot lock, so a slow restart does not hold it up. Each loaded pointer keeps its
// listener alive while it is read, and an empty slot leaves its field at the default.
Ports GetPorts() {
  Ports p;
  // The bound address gives the port in use, whatever was asked for.
  if (auto h = httpSlot.running.load()) p.Port = portOf(h->Address());
  if (auto s = socksSlot.running.load()) p.SocksPort = portOf(s->tcp->Address());
  if (auto m = mixedSlot.running.load()) p.MixedPort = portOf(m->tcp->Address());
  if (auto r = redirSlot.running.load()) p.RedirPort = portOf(r->tcp->Address());
  if (auto t = tproxySlot.running.load()) p.TProxyPort = portOf(t->tcp->Address());
  if (auto ss = ssSlot.running.load()) p.ShadowSocksConfig = ss->listener->Config();
  if (auto v = vmessSlot.running.load()) p.VmessConfig = v->record.String();
  return p;
}

// Brings the running forwards in line with list: those no longer listed are closed, those already
// running stay, and missing ones are started. A failure is logged and does not stop the rest.
void PatchTunnel(const std::vector<config::Tunnel>& list, constant::TCPQueue tcpIn, constant::UDPQueue udpIn) {
  struct addrProxy {
    std::string network, addr, target, proxy;
    // All four parts identify a forward, as in "tcp/:6553/host:53/DIRECT", so a change of proxy
    // alone closes it and starts another.
    std::string key() const { return network + "/" + addr + "/" + target + "/" + proxy; }
  };
  std::vector<addrProxy> wanted;
  for (const auto& t : list) {
    // One entry per network: a forward listed for tcp and udp gives two. A name other than "tcp"
    // is taken as udp.
    for (const auto& n : t.Network) wanted.push_back({n == "tcp" ? "tcp" : "udp", t.Address, t.Target, t.Proxy});
  }
  auto& f = tunnels();
  std::lock_guard l(f.mu);
  std::set<std::string> keep;
  // One set serves both maps, since the key begins with the network.
  for (const auto& w : wanted) keep.insert(w.key());
  // Every close before the first start: a forward that moves keeps no address taken.
  auto closeUnwanted = [&keep](auto& running) {
    for (auto it = running.begin(); it != running.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      (void)it->second->Close();
      // erase returns the next element; the erased iterator must not be advanced.
      it = running.erase(it);
    }
  };
  closeUnwanted(f.tcp);
  closeUnwanted(f.udp);
  for (const auto& w : wanted) {
    const std::string key = w.key();
    if (w.network == "tcp") {
      // Covers forwards kept from before and duplicates in list: the second finds the key the
      // first has just added.
      if (f.tcp.contains(key)) continue;
      auto fw = tunnel::Listener::New(w.addr, w.target, w.proxy, tcpIn, {});
      if (!fw) {
        log::Errorln("Start tunnel %s error: %s", w.target, fw.error());
        // The key stays out of the map, so the next call with this forward tries again.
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
      // Holding the pointer in the map keeps the forward until a later list drops its key.
      f.udp[key] = *fw;
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", w.target, w.proxy, (*fw)->Address());
    }
  }
}

}  // namespace core::listener

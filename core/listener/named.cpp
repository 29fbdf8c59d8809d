// The named listeners of the profile's `listeners` list: built from their entries, then kept,
// restarted or closed by name on every application.
#include <map>
#include <mutex>

#include "core/common/structure/structure.hpp"
#include "core/listener/inbound/inbound.hpp"
#include "core/listener/listener.hpp"
#include "core/log/log.hpp"

namespace core::listener {

namespace structure = common::structure;
namespace value = common::value;

namespace {

struct named {
  std::mutex mu;
  std::map<std::string, constant::InboundListenerPtr> running;
};
named& inboundListeners() {
  static named n;
  return n;
}

template <class O, class New>
Result<constant::InboundListenerPtr> build(const value::Mapping& entry, O option, New construct, bool allowLan) {
  const auto decoder = structure::NewDecoder(structure::InboundOption());
  if (auto st = decoder.Decode(entry, &option); !st) return Fail(st.error());
  return construct(std::move(option), allowLan);
}

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const value::Mapping& entry, bool allowLan) {
  const value::Value* type = entry.Find("type");
  if (!type || !type->IsString()) return Fail(Error("missing type"));
  const std::string t(type->AsString());
  if (t == "http") return build(entry, inbound::HTTPOption{}, inbound::NewHTTP, allowLan);
  if (t == "socks") return build(entry, inbound::SocksOption{}, inbound::NewSocks, allowLan);
  if (t == "mixed") return build(entry, inbound::MixedOption{}, inbound::NewMixed, allowLan);
  if (t == "redir") return build(entry, inbound::RedirOption{}, inbound::NewRedir, allowLan);
  if (t == "tproxy") return build(entry, inbound::TProxyOption{}, inbound::NewTProxy, allowLan);
  if (t == "tunnel") return build(entry, inbound::TunnelOption{}, inbound::NewTunnel, allowLan);
  if (t == "shadowsocks") return build(entry, inbound::ShadowSocksOption{}, inbound::NewShadowSocks, allowLan);
  if (t == "vmess") return build(entry, inbound::VmessOption{}, inbound::NewVmess, allowLan);
  if (t == "tuic") return build(entry, inbound::TuicOption{}, inbound::NewTuic, allowLan);
  if (t == "tun") return build(entry, inbound::TunOption{}, inbound::NewTun, allowLan);
  return Fail(Errorf("unsupport proxy type: %s", t));
}

Result<std::map<std::string, constant::InboundListenerPtr>> ParseListeners(const std::vector<value::Mapping>& entries,
                                                                           bool allowLan) {
  std::map<std::string, constant::InboundListenerPtr> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto l = ParseListener(entries[i], allowLan);
    if (!l) return Fail(Errorf("proxy %d: %w", i, l.error()));
    const std::string name = (*l)->Name();
    if (out.contains(name)) return Fail(Errorf("listener %s is the duplicate name", name));
    out.emplace(name, std::move(*l));
  }
  return out;
}

void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable,
                           bool dropOld) {
  auto& n = inboundListeners();
  std::lock_guard l(n.mu);
  for (const auto& [name, next] : listeners) {
    if (auto it = n.running.find(name); it != n.running.end()) {
      if (it->second->Config()->Equal(*next->Config())) continue;
      (void)it->second->Close();
      n.running.erase(it);
    }
    if (auto st = next->Listen(tcpIn, udpIn, natTable); !st) {
      log::Errorln("Listener %s listen err: %s", name, st.error());
      continue;
    }
    n.running[name] = next;
  }
  if (!dropOld) return;
  for (auto it = n.running.begin(); it != n.running.end();) {
    if (listeners.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = n.running.erase(it);
  }
}

}  // namespace core::listener

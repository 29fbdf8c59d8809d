// The listener manager: one slot per inbound key of the profile (the HTTP, SOCKS, redirect,
// TProxy and mixed ports, the Shadowsocks, VMess and TUIC servers, TUN), the named listeners
// and the port forwards. Each is re-created only when what is wanted differs from what runs, so
// re-applying an unchanged profile keeps every socket open.
//
//   listener::SetAllowLan(false);  listener::SetBindAddress("*");
//   listener::ReCreateMixed(7890, tunnel::TCPIn(), tunnel::UDPIn());
//   auto ports = listener::GetPorts();     // any thread, any time
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/common/errors/errors.hpp"
#include "core/constant/listener.hpp"
#include "core/common/value/value.hpp"
#include "core/listener/config/records.hpp"
#include "core/listener/config/tunnel.hpp"
#include "core/listener/tuic/tuic.hpp"
#include "core/listener/tun/tun.hpp"

namespace core::listener {

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string address);
std::string BindAddress();

// The listen address of a port: "127.0.0.1:P" without allow-lan; ":P" with it and bind
// address "*"; else the bind address and the port (an IPv6 address in brackets).
std::string genAddr(std::string_view bindAddress, int port, bool allowLan);
// The address names no port to listen on: it does not split, its port is empty or "0".
bool portIsZero(std::string_view addr);

// Each re-creation logs its failure and also returns it (the REST controller reports it).
Status ReCreateHTTP(int port, constant::TCPQueue tcpIn);
Status ReCreateSocks(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
Status ReCreateMixed(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
// The redirect port: its TCP listener and, where the system allows transparent sockets, the
// TProxy UDP listener beside it (a failure there is only a warning).
Status ReCreateRedir(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable);
Status ReCreateTProxy(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable);
// From the profile's "ss://cipher:password@listen" and "vmess://name:uuid@listen" texts; a
// text that is empty or does not parse switches the server off.
Status ReCreateShadowSocks(const std::string& ssConfig, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
Status ReCreateVmess(const std::string& vmessConfig, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
Status ReCreateTuic(const config::TuicServer& record, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
// Restarts the TUN inbound only when the setting changed (lists compared without order);
// otherwise a running one follows the default interface again.
Status ReCreateTun(const config::Tun& record, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
// eBPF redirection does not exist here: a non-empty list only logs that.
void ReCreateRedirToTun(const std::vector<std::string>& ifaces);
void ReCreateAutoRedir(const std::vector<std::string>& ifaces, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);
// Closes the TUN inbound and forgets its setting.
void Cleanup();

// Whether the setting differs from the one last given to ReCreateTun.
bool hasTunConfigChange(const config::Tun& record);
// The settings last given to ReCreateTun and ReCreateTuic (the base of a REST patch).
config::Tun LastTunConf();
config::TuicServer LastTuicConf();
// The running TUN inbound and TUIC server, or null.
tun::ListenerPtr TunListener();
tuic::ListenerPtr TuicListener();

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  // The JSON forms of the running servers' settings. They hold the password or UUID, so the
  // REST controller must not show them.
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  boost::json::object MarshalJSON() const;
};
// The ports actually bound (0 where nothing runs).
Ports GetPorts();

// Brings the running port forwards in line with the list: forwards no longer listed close
// first, then the new ones start.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);

// One `listeners` entry as a named listener, built but not started: "missing type",
// "unsupport proxy type: %s", or the decoder's or constructor's error. Without `listen` the
// listener binds 127.0.0.1, or 0.0.0.0 when the profile allows LAN access.
Result<constant::InboundListenerPtr> ParseListener(const common::value::Mapping& entry, bool allowLan);
// Every entry of the list in order, by name: "proxy %d: %w" for an entry that does not build,
// "listener %s is the duplicate name" for a name given twice.
Result<std::map<std::string, constant::InboundListenerPtr>> ParseListeners(
    const std::vector<common::value::Mapping>& entries, bool allowLan);
// Keeps each running named listener whose configuration is unchanged, restarts the changed
// ones, starts the new ones and, with dropOld, closes those no longer named.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable,
                           bool dropOld);

}  // namespace core::listener

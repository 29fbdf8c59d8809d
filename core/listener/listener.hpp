// The listener manager: one slot per inbound port of the profile (HTTP, SOCKS, mixed) and the
// port forwards, each re-created only when its wanted address differs from the running one,
// so re-applying an unchanged profile keeps every socket open.
//
//   listener::SetAllowLan(false);  listener::SetBindAddress("*");
//   listener::ReCreateMixed(7890, tunnel::TCPIn(), tunnel::UDPIn());
//   auto ports = listener::GetPorts();     // any thread, any time
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/common/errors/errors.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/config/tunnel.hpp"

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
// The redirect port: its TCP listener; the transparent UDP side is not built here, which the
// slot reports as a warning and then runs without it.
Status ReCreateRedir(int port, constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr natTable);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  boost::json::object MarshalJSON() const;
};
// The ports actually bound (0 where nothing runs).
Ports GetPorts();

// Brings the running port forwards in line with the list: forwards no longer listed close
// first, then the new ones start.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::TCPQueue tcpIn, constant::UDPQueue udpIn);

}  // namespace core::listener

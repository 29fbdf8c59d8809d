// The VMess server inbound: TCP listeners whose connections the VMess server authenticates and
// hands, as streams and datagrams, to the tunnel's queues.
//
//   auto l = New({.Enable = true, .Listen = "127.0.0.1:10086", .Users = {{"u", uuid, 0}}}, tcpIn, udpIn);
//   (*l)->AddrList();   (*l)->Close();
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/net/tcp.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/config/records.hpp"
#include "core/transport/vmess/server.hpp"

namespace core::listener::vmess {

namespace net = common::net;

using config::VmessServer;
using config::VmessUser;

class Listener final : public constant::MultiAddrListener {
 public:
  ~Listener() override;
  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  // {"Enable":…,"Listen":…,"Users":[{"Username":…,"UUID":…,"AlterID":…}]}
  std::string Config() const override;

  struct State;

 private:
  friend Result<std::shared_ptr<Listener>> New(const VmessServer&, constant::TCPQueue, constant::UDPQueue,
                                               adapter::inbound::Additions);
  std::shared_ptr<State> s_;
};

// Starts the server; with no additions the inbound is named "DEFAULT-VMESS". Nothing stays open
// when it fails.
Result<std::shared_ptr<Listener>> New(const VmessServer& config, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                      adapter::inbound::Additions additions = {});

// (host:port, user name, password) of a "vmess://name:uuid@host:port" text.
Result<std::tuple<std::string, std::string, std::string>> ParseVmessURL(std::string_view text);

// The bridge from the VMess server to the tunnel's queues.
transport::vmess::HandlerPtr NewHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                        adapter::inbound::Additions additions);

}  // namespace core::listener::vmess

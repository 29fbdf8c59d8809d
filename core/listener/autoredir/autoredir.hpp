// The auto-redirect listener: connections that an eBPF program redirected to its port, whose
// first destination a lookup function finds from the client's address. The manager never
// starts it here, since the eBPF step that must come first does not exist on this platform.
//
//   auto l = Listener::New("127.0.0.1:7894", tunnel::TCPIn(), {});
//   (*l)->SetLookupFunc([](net::AddrPort client) -> Result<socks5::Addr> { ... });
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/base.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::listener::autoredir {

namespace net = common::net;
using adapter::inbound::Additions;

// The original destination of a client's connection, in SOCKS form.
using LookupFunc = std::function<Result<transport::socks5::Addr>(net::AddrPort client)>;

class Listener final : public PortListener {
 public:
  // Without additions the inbound is named "DEFAULT-REDIR" with no special rules.
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TCPQueue in, Additions additions);
  void SetLookupFunc(LookupFunc f);
  net::AddrPort TCPAddr() const { return LocalAddr(); }

 private:
  std::shared_ptr<std::atomic<std::shared_ptr<const LookupFunc>>> lookup_ =
      std::make_shared<std::atomic<std::shared_ptr<const LookupFunc>>>();
};

}  // namespace core::listener::autoredir

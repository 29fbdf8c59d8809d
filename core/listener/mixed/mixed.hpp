// The mixed listener: HTTP proxy requests and SOCKS4/5 on one TCP port, told apart by each
// connection's first byte. Its UDP side is the SOCKS UDP listener at the same address, which
// whoever starts it binds beside it.
//
//   auto l = Listener::New("127.0.0.1:7890", tunnel::TCPIn(), {});
#pragma once

#include "core/listener/http/http.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/listener/base.hpp"

namespace core::listener::mixed {

namespace net = common::net;
using adapter::inbound::Additions;

class Listener final : public PortListener {
 public:
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TCPQueue in, Additions additions);

 private:
  http::AuthCachePtr cache_;
};

}  // namespace core::listener::mixed

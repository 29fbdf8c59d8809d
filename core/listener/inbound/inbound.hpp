// The named inbound listeners: one wrapper per type that keeps its option record, starts the
// listener or server of its type on Listen and stops it on Close.
//
//   auto l = NewSocks(option);          // Result<InboundListenerPtr>, built, not started
//   if (auto st = (*l)->Listen(tcpIn, udpIn, nat); !st) log("Listener %s listen err: %s", ...);
#pragma once

#include "core/constant/listener.hpp"
#include "core/listener/inbound/options.hpp"

namespace core::listener::inbound {

using constant::InboundListenerPtr;

// The constructors: each checks the listen address (an IP literal; empty becomes 127.0.0.1, or
// 0.0.0.0 when allowLan, written back into the record) and builds the wrapper.
Result<InboundListenerPtr> NewHTTP(HTTPOption option, bool allowLan = false);
Result<InboundListenerPtr> NewMixed(MixedOption option, bool allowLan = false);
Result<InboundListenerPtr> NewSocks(SocksOption option, bool allowLan = false);
Result<InboundListenerPtr> NewRedir(RedirOption option, bool allowLan = false);
Result<InboundListenerPtr> NewTProxy(TProxyOption option, bool allowLan = false);
Result<InboundListenerPtr> NewShadowSocks(ShadowSocksOption option, bool allowLan = false);
Result<InboundListenerPtr> NewVmess(VmessOption option, bool allowLan = false);
// "invalid tun stack" for a stack other than gVisor, System or LWIP; a bad address prefix
// fails with the prefix parser's error.
Result<InboundListenerPtr> NewTuic(TuicOption option, bool allowLan = false);
Result<InboundListenerPtr> NewTun(TunOption option, bool allowLan = false);
Result<InboundListenerPtr> NewTunnel(TunnelOption option, bool allowLan = false);

}  // namespace core::listener::inbound

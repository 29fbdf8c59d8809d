/*
 * Lets plain test code, which is not a coroutine, open a UDP association through a SOCKS5 port and
 * trade datagrams over it. Each helper blocks the calling thread in RunSync until the asynchronous
 * operation is done, and hands failures back as a Result.
 */
#include "testing/udp_exchange.hpp"

#include <chrono>

#include "core/adapter/outbound/socks5.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/proxy_peers.hpp"

namespace testing_support {

using namespace std::chrono_literals;
using core::Result;
using core::common::task::Context;
using core::common::task::RunSync;
using core::common::task::Task;
using Bytes = std::vector<uint8_t>;
namespace net = core::common::net;

Result<net::PacketConnPtr> Socks5Associate(uint16_t socksPort, const std::string& ip, uint16_t port) {
  core::adapter::outbound::Socks5Option o;
  o.Name = "to-mixed";
  o.Server = "127.0.0.1";
  o.Port = socksPort;
  o.UDP = true;
  auto local = core::adapter::outbound::NewSocks5(o);
  if (!local) return core::Fail(core::common::errors::Wrap(local.error(), "socks5 client"));
  auto pc = RunSync((*local)->ListenPacketContext(Context::Background(), UdpMeta(ip, port), {}));
  if (!pc) return core::Fail(core::common::errors::Wrap(pc.error(), "udp associate"));
  return net::PacketConnPtr(*pc);
}

core::constant::MetadataPtr UdpMeta(const std::string& ip, uint16_t port) {
  // The host name stays empty because the destination is given by IP alone.
  auto m = meta("", ip, port);
  m->NetWork = core::constant::NetWork::UDP;
  return m;
}

Result<std::pair<Bytes, net::AddrPort>> ReadOne(net::PacketConn& pc) {
  // The lambda takes pc as a parameter instead of capturing it: captures live in the lambda
  // object, not in the coroutine frame.
  return RunSync([](net::PacketConn& pc) -> Task<Result<std::pair<Bytes, net::AddrPort>>> {
    Bytes buf(2048);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = co_await core::common::task::WithContext(ctx, pc.ReadFrom(buf));
    cancel();
    if (!r) co_return core::Fail(r.error());
    // Cuts the buffer down to the datagram's real length, so callers can compare it whole.
    buf.resize(r->first);
    co_return std::pair{buf, r->second};
  }(pc));
}

Result<std::pair<Bytes, net::AddrPort>> Exchange(net::PacketConn& pc, const Bytes& out, net::AddrPort to) {
  auto w = RunSync(pc.WriteTo(out, to));
  if (!w) return core::Fail(w.error());
  // A datagram cannot be continued by a second write, so a partial count is an error.
  if (*w != out.size()) return core::Fail("short datagram write");
  return ReadOne(pc);
}

}  // namespace testing_support

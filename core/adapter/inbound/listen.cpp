// The listen function of every TCP listener of the core, with its TCP Fast Open switch.
#include <atomic>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/format/format.hpp"

namespace core::adapter::inbound {

namespace {

// The shared listen configuration: its flag that switches TCP Fast Open off starts true.
std::atomic<bool> disableTFO{true};

// The queue of connections whose opening handshake may carry data.
constexpr int kFastOpenQueue = 256;

// The local address to bind: an IP host, or every address for an empty host.
Result<net::AddrPort> bindAddress(std::string_view network, std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = net::ParseAddrPort(Sprintf("0.0.0.0:%s", hp->second));
  if (!port) return Fail(Errorf("invalid port %q", hp->second));
  net::IP ip = network == "tcp4" ? net::IP(net::IPv4::any()) : net::IP(net::IPv6::any());
  if (!hp->first.empty()) {
    if (hp->first == "localhost") {
      ip = network == "tcp6" ? net::IP(net::IPv6::loopback()) : net::IP(net::IPv4::loopback());
    } else {
      auto parsed = net::ParseIP(hp->first);
      if (!parsed) return Fail(Errorf("lookup %s: no such host", hp->first));
      ip = *parsed;
    }
  }
  if ((network == "tcp4" && !net::Unmap(ip).is_v4()) || (network == "tcp6" && ip.is_v4())) {
    return Fail(Errorf("address %s: no suitable address", address));
  }
  return net::AddrPort{ip, port->port};
}

}  // namespace

void SetTfo(bool on) { disableTFO.store(!on); }
bool Tfo() { return !disableTFO.load(); }

Result<std::unique_ptr<net::TcpListener>> Listen(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return Fail(Errorf("listen %s: unknown network", network));
  auto local = bindAddress(network, address);
  if (!local) return Fail(Errorf("listen %s %s: %w", network, address, local.error()));
  net::ListenOptions opts;
  opts.v6Only = network == "tcp6";
  opts.fastOpenQueue = disableTFO.load() ? 0 : kFastOpenQueue;
  opts.label = Sprintf("%s %s", network, address);
  return net::ListenTcp(*local, opts);
}

}  // namespace core::adapter::inbound

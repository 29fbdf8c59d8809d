// The outbound dialer: every socket with which the core leaves the machine is opened here.
// Host names are resolved through the resolver front; the addresses are tried one after
// another or all at once (SetDial), the two IP families race with a 300 ms head start for
// the preferred one, and each socket is bound to the chosen interface.
//
//   auto c = co_await DialContext(ctx, "tcp", "example.org:443", {WithIPv6Preferred()});
//   auto pc = co_await ListenPacket(ctx, "udp", "", {WithInterface("eth0")});
//   Dialer d = NewDialer({WithRoutingMark(3)});   // the defaults of this moment are kept
#pragma once

#include <string>

#include "core/common/net/conn.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/dialer/socket.hpp"
#include "core/constant/adapters.hpp"

namespace core::component::dialer {

using common::net::ConnPtr;
using common::net::PacketConnPtr;

// Opens a stream ("tcp", "tcp4", "tcp6") or a connected packet socket ("udp", "udp4", "udp6",
// read and written as a stream) to address ("host:port").
Task<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address, Options options = {});

// Opens an unconnected packet socket at the local address ("" means any address, a free port).
Task<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address, Options options = {});

// Chooses the dial strategies: every address at once (true) or one after another (false).
void SetDial(bool concurrent);
// The value last given to SetDial (false at start).
bool GetTcpConcurrent();

// Dials with a record captured when it was made.
class Dialer final : public constant::Dialer {
 public:
  option Opt;

  Task<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // rAddrPort names the peer the socket is for; it plays no part here.
  Task<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                           common::net::AddrPort rAddrPort) override;
  // Another Dialer with an equal record.
  bool SameAs(const constant::Dialer& other) const override;
};

Dialer NewDialer(Options options = {});

// The dial function of the process's stub DNS client: name-server sockets are bound to
// DefaultInterface when one is set (and dialed unbound when it cannot be found).
Task<Result<ConnPtr>> resolverDialContext(Context ctx, std::string network, std::string address);
// Makes the stub DNS client dial its name servers through resolverDialContext (the default
// interface applies to them). Start-up calls it once; until then the client dials plainly.
void Init();

// A dial strategy: (context, network, address, record) to a connection.
using dialStrategy = Task<Result<ConnPtr>> (*)(Context ctx, std::string network, std::string address, option opt);

Task<Result<ConnPtr>> serialSingleStackDialContext(Context ctx, std::string network, std::string address, option opt);
Task<Result<ConnPtr>> serialDualStackDialContext(Context ctx, std::string network, std::string address, option opt);
Task<Result<ConnPtr>> concurrentSingleStackDialContext(Context ctx, std::string network, std::string address,
                                                       option opt);
Task<Result<ConnPtr>> concurrentDualStackDialContext(Context ctx, std::string network, std::string address, option opt);

}  // namespace core::component::dialer

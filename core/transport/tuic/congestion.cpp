/*
 * Picks a BBR or CUBIC sender by name, sizes it for the remote address and hands it over to a live
 * QUIC connection.
 */
#include "core/transport/tuic/congestion.hpp"

#include "core/transport/tuic/congestion/bbr.hpp"
#include "core/transport/tuic/congestion/cubic.hpp"

namespace core::transport::tuic {

namespace cc = congestion;

quic::CongestionControllerPtr NewCongestionController(std::string_view name, const common::net::Addr& remote) {
  const int64_t size = cc::GetInitialPacketSize(remote);
  // BBR's first window is ten kInitialMaxDatagramSize whatever the remote, while the CubicSender
  // branches scale with size: 32 * 1232 = 39,424 bytes for an IPv6 UDP address.
  if (name == "bbr")
    return cc::NewBBRSender(cc::SystemClock(), size, 10 * cc::kInitialMaxDatagramSize,
                            10000 * cc::kInitialMaxDatagramSize);
  if (name == "cubic") return cc::NewCubicSender(cc::SystemClock(), false, size, 32 * size, 20000 * size);
  if (name == "new_reno") return cc::NewCubicSender(cc::SystemClock(), true, size, 32 * size, 20000 * size);
  return nullptr;
}

Status SetCongestionController(quic::Connection& conn, std::string_view name) {
  const auto remote = conn.RemoteAddr();
  auto c = NewCongestionController(name, common::net::Addr{.network = "udp", .ip = remote, .text = {}});
  if (!c) return {};
  return conn.SetCongestionController(std::move(c));
}

}  // namespace core::transport::tuic

/*
 * Echoes datagrams on a loopback socket from a spawned coroutine, and converts bytes to and from
 * hex. The object and the coroutine share the socket; the destructor closes it, and the loop ends
 * at its first failed read.
 */
#include "testing/udp_echo.hpp"

#include "core/common/task/runtime.hpp"

namespace testing_support {

namespace net = core::common::net;
using core::common::task::Task;

namespace {

Task<void> echoLoop(std::shared_ptr<net::UdpConn> s) {
  // Larger than the biggest UDP payload, so no datagram is cut.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await s->ReadFrom(buf);
    if (!r) co_return;
    (void)co_await s->WriteTo(std::span(buf).first(r->first), r->second);
  }
}

}  // namespace

UdpEcho::UdpEcho() : sock_(*net::ListenUdp({net::IPv4::loopback(), 0})) {
  core::common::task::Spawn(echoLoop(sock_), "udp echo");
}

UdpEcho::~UdpEcho() { (void)sock_->Close(); }

uint16_t UdpEcho::Port() const { return sock_->LocalAddr().ip->port; }

// Reads digits in pairs; an odd digit at the end is ignored, so "0a0b0" gives 0x0a 0x0b.
std::vector<uint8_t> Unhex(std::string_view hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace testing_support

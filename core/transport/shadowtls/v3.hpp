// ShadowTLS version 3, the client side.
//   hello:     the ClientHello's 32-byte session ID is R (28 random bytes) ‖ T, T the first 4
//              bytes of HMAC-SHA1(password) over the hello with T zeroed;
//   handshake: the ServerHello's random SR keys HMAC(password, SR ‖ ...) instances; the server
//              proves it knows the password by prefixing each application-data record of the
//              camouflage server with a running tag and masking its body with
//              SHA-256(password ‖ SR); the client checks, strips and unmasks them for its TLS
//              stack, and fails unless the server proved itself;
//   data:      17 03 03 ‖ len(4+n) ‖ tag ‖ data, tagged by HMAC(SR ‖ "C") upwards and
//              HMAC(SR ‖ "S") downwards, each tag fed back into its HMAC.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/transport/shadowtls/hmac.hpp"

namespace core::transport::shadowtls {

namespace net = common::net;

// The session ID for hello (the handshake message with a zero session ID).
Status V3SessionID(std::string_view password, std::span<const uint8_t> hello, std::span<uint8_t, 32> id);

// The client's view of the borrowed handshake.
class V3Handshake {
 public:
  explicit V3Handshake(std::string password) : password_(std::move(password)) {}

  // A whole record from the server, changed in place into what the TLS stack must see.
  Status Received(std::vector<uint8_t>& record);
  // After the handshake: the data stream over c, or the error when the server did not prove
  // itself.
  Result<net::ConnPtr> Finish(net::ConnPtr c);

 private:
  std::string password_;
  std::optional<std::array<uint8_t, 32>> serverRandom_;
  std::optional<RunningHMAC> hsr_;
  std::array<uint8_t, 32> mask_{};
  bool authenticated_ = false;
  bool hijacked_ = false;
};

namespace detail {
// The running HMAC(password, SR ‖ label...) instances.
RunningHMAC V3Hmac(std::string_view password, std::span<const uint8_t, 32> serverRandom,
                   std::span<const uint8_t> label);
// SHA-256(password ‖ SR), the mask of the camouflage records.
std::array<uint8_t, 32> V3Mask(std::string_view password, std::span<const uint8_t, 32> serverRandom);
}  // namespace detail

}  // namespace core::transport::shadowtls

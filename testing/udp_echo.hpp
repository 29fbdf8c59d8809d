// A UDP server on 127.0.0.1 for tests that answers every datagram with itself, and hex helpers
// for byte vectors.
//
//   testing_support::UdpEcho echo;          // echo.Port()
//   auto b = testing_support::Unhex("0a0b"); testing_support::Hex(b) == "0a0b";
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/tcp.hpp"

namespace testing_support {

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  uint16_t Port() const;

 private:
  std::shared_ptr<core::common::net::UdpConn> sock_;
};

std::vector<uint8_t> Unhex(std::string_view hex);
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace testing_support

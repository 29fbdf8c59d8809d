// DHCPv4 messages (RFC 2131): the DISCOVER a client broadcasts and a bounded reader for what
// servers send back.
//
//   auto wire = NewDiscover(xid, hardwareAddr);          // Result<std::vector<uint8_t>>
//   auto m = ParseMessage(datagram);                     // Result<Message>
//   if (m && m->Xid == xid && m->MessageType() == MessageTypeOffer) use(m->DNS());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"

namespace core::component::dhcp {

namespace net = common::net;

inline constexpr uint8_t MessageTypeDiscover = 1;
inline constexpr uint8_t MessageTypeOffer = 2;
inline constexpr uint8_t MessageTypeRequest = 3;
inline constexpr uint8_t MessageTypeAck = 5;

inline constexpr uint8_t OptionSubnetMask = 1;
inline constexpr uint8_t OptionRouter = 3;
inline constexpr uint8_t OptionDomainNameServer = 6;
inline constexpr uint8_t OptionDomainName = 15;
inline constexpr uint8_t OptionMessageType = 53;
inline constexpr uint8_t OptionParameterRequestList = 55;

inline constexpr uint8_t OpRequest = 1;
inline constexpr uint8_t OpReply = 2;

struct Message {
  uint8_t Op = 0;
  uint32_t Xid = 0;
  uint16_t Flags = 0;  // 0x8000: answer by broadcast
  net::IPv4 YourIP;
  std::array<uint8_t, 16> ClientHardwareAddr{};
  uint8_t HardwareAddrLen = 0;
  // Options by code; an option given several times is one value, its parts joined in order.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Options;

  const std::vector<uint8_t>* Option(uint8_t code) const;
  // Option 53, when present with one byte.
  std::optional<uint8_t> MessageType() const;
  // The addresses of option 6, in order (a trailing part shorter than an address is dropped).
  std::vector<net::IPv4> DNS() const;
};

// A DISCOVER from hardwareAddr (at most 16 bytes; Ethernet's 6 as a rule) with the broadcast
// flag and a request for options 1, 3, 15 and 6. "hardware address too long" past 16 bytes.
Result<std::vector<uint8_t>> NewDiscover(uint32_t xid, std::span<const uint8_t> hardwareAddr);

// Reads a DHCPv4 message. Fails with "dhcp: message too short", "dhcp: bad magic cookie" or
// "dhcp: option %d runs past the end"; never reads past wire.
Result<Message> ParseMessage(std::span<const uint8_t> wire);

}  // namespace core::component::dhcp

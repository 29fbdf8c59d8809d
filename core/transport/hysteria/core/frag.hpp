// Cutting a UDP message that does not fit one QUIC datagram into fragments that share a message
// id, and joining them again on the other side (one message at a time: a fragment of another
// message abandons the one being joined).
//
//   auto parts = fragUDPMessage(msg, maxDatagram);   // Result<std::vector<udpMessage>>
//   if (auto whole = defrag.Feed(std::move(part))) deliver(*whole);
#pragma once

#include <optional>
#include <vector>

#include "core/transport/hysteria/core/protocol.hpp"

namespace core::transport::hysteria::core {

// The message alone when it fits maxSize, else its fragments in order. Fails when the header
// leaves no room for payload, or when more than 255 fragments would be needed.
Result<std::vector<udpMessage>> fragUDPMessage(const udpMessage& m, size_t maxSize);

class defragger {
 public:
  // The complete message once its last fragment is in; an unfragmented one at once.
  std::optional<udpMessage> Feed(udpMessage m);

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<udpMessage>> frags_;
  uint8_t count_ = 0;
};

}  // namespace core::transport::hysteria::core

// The transport parameters each side announces in its TLS handshake.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace core::transport::quic::own {

using common::errors::Result;
using common::errors::Status;

// The longest we delay an acknowledgement, as we announce it (the protocol's default is 25 ms).
inline constexpr uint64_t kOurMaxAckDelayMs = 5;

struct TransportParams {
  std::optional<std::vector<uint8_t>> originalDCID, initialSCID, retrySCID;
  uint64_t maxIdleTimeoutMs = 0;
  std::optional<std::array<uint8_t, 16>> statelessResetToken;
  uint64_t maxUDPPayloadSize = 65527;
  uint64_t initialMaxData = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0;
  uint64_t initialMaxStreamDataBidiRemote = 0;
  uint64_t initialMaxStreamDataUni = 0;
  uint64_t initialMaxStreamsBidi = 0;
  uint64_t initialMaxStreamsUni = 0;
  uint64_t ackDelayExponent = 3;
  uint64_t maxAckDelayMs = 25;  // the protocol's default; ours is kOurMaxAckDelayMs
  bool disableActiveMigration = false;
  uint64_t activeConnectionIDLimit = 2;
  uint64_t maxDatagramFrameSize = 0;
};

std::vector<uint8_t> EncodeParams(const TransportParams& p);
// Fails on a malformed list or a value out of its range (a TRANSPORT_PARAMETER_ERROR).
Result<TransportParams> DecodeParams(std::span<const uint8_t> b, bool fromServer);

}  // namespace core::transport::quic::own

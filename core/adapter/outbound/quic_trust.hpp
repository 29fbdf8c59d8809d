// How a QUIC proxy (TUIC, Hysteria) checks its server's certificate: `ca` (a file) or `ca-str`
// (its text) is a trust anchor of this proxy's connections alone, and a fingerprint pins the
// leaf and then decides by itself.
//
//   if (auto st = SetQuicTrust(q, "tuic", addr, o.CustomCA, o.CustomCAString, o.Fingerprint); !st) ...
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/transport/quic/conn.hpp"

namespace core::adapter::outbound {

// protocol and addr name the proxy in the error of a `ca` file that cannot be read.
Status SetQuicTrust(transport::quic::Config& q, std::string_view protocol, std::string_view addr,
                    const std::string& caFile, const std::string& caText, const std::string& fingerprint);

}  // namespace core::adapter::outbound

// The congestion controller of a TUIC connection, chosen by name: "bbr", "cubic" or "new_reno"
// (exact, case-sensitive); any other name leaves the QUIC transport's own controller.
//
//   if (auto st = tuic::SetCongestionController(*conn, cfg.CongestionController); !st) ...
#pragma once

#include <string_view>

#include "core/transport/quic/conn.hpp"

namespace core::transport::tuic {

using common::errors::Status;

// The controller for name, sized for a connection to remote; none for an unknown name.
quic::CongestionControllerPtr NewCongestionController(std::string_view name, const common::net::Addr& remote);

// Installs the named controller on the live connection; nothing (and success) for an unknown
// name.
Status SetCongestionController(quic::Connection& conn, std::string_view name);

}  // namespace core::transport::tuic

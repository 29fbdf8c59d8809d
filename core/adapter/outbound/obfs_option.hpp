// The simple-obfs settings shared by the "ss" plugin "obfs" and the "snell" key "obfs-opts"
// (decoded with the tag "obfs"), and the layer they put on a connection to the server.
#pragma once

#include <string>
#include <string_view>

#include "core/common/net/conn.hpp"
#include "core/common/structure/structure.hpp"

namespace core::adapter::outbound {

// The disguise host when the options name none.
inline constexpr std::string_view kDefaultObfsHost = "bing.com";

struct simpleObfsOption {
  std::string Mode;  // "tls", "http"; "" for none (snell only)
  std::string Host = std::string(kDefaultObfsHost);
};
STRUCTURE_FIELDS(simpleObfsOption, Field("mode,omitempty", &simpleObfsOption::Mode),
                 Field("host,omitempty", &simpleObfsOption::Host));

// c wrapped for the mode: the TLS disguise naming host, the HTTP disguise with host and the
// port text of serverAddr ("host:port"); c itself for any other mode.
common::net::ConnPtr simpleObfsConn(common::net::ConnPtr c, const simpleObfsOption& opts, std::string_view serverAddr);

}  // namespace core::adapter::outbound

/*
 * Picks the disguise layer for a server connection by the exact, case-sensitive mode text, and
 * hands the connection on to that layer or back to the caller.
 */
#include "core/adapter/outbound/obfs_option.hpp"

#include "core/common/net/addr.hpp"
#include "core/transport/simple-obfs/http.hpp"
#include "core/transport/simple-obfs/tls.hpp"

namespace core::adapter::outbound {

common::net::ConnPtr simpleObfsConn(common::net::ConnPtr c, const simpleObfsOption& opts, std::string_view serverAddr) {
  if (opts.Mode == "tls") return std::make_shared<transport::simple_obfs::TLSObfs>(std::move(c), opts.Host);
  if (opts.Mode == "http") {
    // An address that does not split is no failure here; the port text is then empty.
    auto hp = common::net::SplitHostPort(serverAddr);
    return std::make_shared<transport::simple_obfs::HTTPObfs>(std::move(c), opts.Host, hp ? hp->second : std::string());
  }
  return c;
}

}  // namespace core::adapter::outbound

// ShadowsocksR obfs plugins: the outermost layer over the TCP connection, which disguises the
// start of the exchange ("plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth").
//
//   auto [o, overhead] = *PickObfs("http_simple", base);
//   auto c = o->StreamConn(tcp);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/conn.hpp"

namespace core::transport::ssr::obfs {

namespace net = common::net;
using common::task::Task;

struct Base {
  std::string Host;  // the server as configured
  int Port = 0;
  std::vector<uint8_t> Key;
  size_t IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

// The plugin and its overhead; "Obfs NAME not supported" for a name not in the table.
Result<std::pair<ObfsPtr, int>> PickObfs(std::string_view name, const Base& base);

// tls1.2_ticket_auth (and _fastauth): a ClientHello resuming a ticket, HMAC-checked answers,
// then TLS application-data records.
ObfsPtr newTLS12Ticket(const Base& base);

// The first write of http_simple / http_post for payload (exposed for tests).
std::string httpRequest(const Base& base, bool post, std::span<const uint8_t> payload);

}  // namespace core::transport::ssr::obfs

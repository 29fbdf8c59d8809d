// The VMess client: one user, one security, and the request header it sends for each stream.
//
//   auto client = Client::New({.UserID = uuid, .Security = "aes-128-gcm"});
//   auto c = co_await (*client)->DialConn(transport, CommandTCP, target, /*early=*/false);
//
// alterId 0 selects the AEAD request header, any other value the legacy one.
#pragma once

#include <memory>
#include <string>

#include "core/transport/vmess/conn.hpp"
#include "core/transport/vmess/protocol.hpp"

namespace core::transport::vmess {

struct ClientOptions {
  std::string UserID;
  std::string Security;
  int AlterID = 0;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
};

class Client {
 public:
  // Fails for an unknown security name or an empty user id (whose text it never repeats).
  static Result<std::shared_ptr<const Client>> New(const ClientOptions& o);

  // Starts a request over transport: command TCP or UDP to target, or Mux (target ignored). With
  // early set the header goes out with the first write, otherwise it is written now.
  Task<Result<std::shared_ptr<BodyConn>>> DialConn(net::ConnPtr transport, uint8_t command, socks5::Addr target,
                                                   bool early) const;
  // The request header and the response it expects, without any I/O (for tests and benchmarks).
  Result<std::pair<std::vector<uint8_t>, ResponseExpect>> NewRequest(uint8_t command, const socks5::Addr& target,
                                                                     RequestHeader& h, int64_t now) const;

  uint8_t Security() const { return security_.Code; }

 private:
  Client() = default;

  ID id_{};
  Key16 cmdKey_{};
  SecurityChoice security_;
  bool aead_ = true;
  bool globalPadding_ = false;
  bool authLen_ = false;
};

}  // namespace core::transport::vmess

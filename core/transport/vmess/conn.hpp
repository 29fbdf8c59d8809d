// A VMess stream: the body codecs of both directions over the transport stream, with the
// request header sent ahead of the first write (early) or already sent, and, on the client,
// the response header read ahead of the first read.
//
//   auto c = co_await client->DialConn(transport, CommandTCP, target, /*early=*/false);
//   co_await (*c)->Write(request);           // chunks under the chosen security
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/vmess/body.hpp"

namespace core::transport::vmess {

// What the client must check in the response header and how to read the body after it.
struct ResponseExpect {
  bool AEAD = true;
  uint8_t Auth = 0;
  BodyParams Body;  // the response key and IV, security and options
};

class BodyConn final : public net::ConnWrapper, public net::EarlyConn, public std::enable_shared_from_this<BodyConn> {
 public:
  // A server's stream: the request body is read with reader, the response written with writer.
  BodyConn(net::ConnPtr upstream, std::unique_ptr<BodyReader> reader, std::unique_ptr<BodyWriter> writer,
           bool datagram);
  // A client's stream: prefix (the request header) goes out with the first write; the response
  // header is read and checked before the first read.
  BodyConn(net::ConnPtr upstream, std::vector<uint8_t> prefix, std::unique_ptr<BodyWriter> writer,
           ResponseExpect expect, bool datagram);

  // Stream mode: any number of bytes; datagram mode: one datagram per call.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // An empty write sends a pending request header alone.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Sends the end chunk, then half-closes the transport.
  Status CloseWrite() override;
  net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }
  bool NeedHandshake() const override { return !prefix_.empty(); }

  // Sends the pending request header now.
  Task<Status> Flush();

 private:
  Task<Status> readResponse();
  // Reads until the response header bytes kept so far are n long.
  Task<Status> fillResponse(size_t n);
  static Task<void> finishWrite(std::shared_ptr<BodyConn> self);

  std::unique_ptr<BodyReader> reader_;
  std::unique_ptr<BodyWriter> writer_;
  std::vector<uint8_t> prefix_;
  std::optional<ResponseExpect> expect_;
  std::vector<uint8_t> response_;  // the response header as received so far
  bool datagram_;
};

}  // namespace core::transport::vmess

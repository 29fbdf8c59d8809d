// The simple-obfs TLS disguise: the first write rides in the session-ticket extension of a
// made-up TLS 1.2 ClientHello, later writes go out as application-data records; reading drops
// the server's made-up handshake and the record headers. Nothing is encrypted here.
//
//   auto c = std::make_shared<TLSObfs>(tcp, "www.bing.com");
//   co_await c->Write(firstRequest);      // one ClientHello carrying it
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"

namespace core::transport::simple_obfs {

namespace net = common::net;
using common::task::Task;

// The largest piece of a write that goes into one record (or the ClientHello).
inline constexpr size_t kTLSChunk = 16384;
// What the first answer of the server holds in front of its first record's length: the
// made-up ServerHello and ChangeCipherSpec records and the next record's type and version.
inline constexpr size_t kServerHelloSkip = 105;

class TLSObfs final : public net::ConnWrapper {
 public:
  TLSObfs(net::ConnPtr c, std::string server) : ConnWrapperOf(std::move(c)), server_(std::move(server)) {}

  // Pieces of at most kTLSChunk bytes, the first in the ClientHello, each later one in a
  // record of its own. An empty write sends nothing.
  Task<Result<size_t>> Write(std::span<const uint8_t> data) override;
  Task<Result<size_t>> Read(std::span<uint8_t> dst) override;

 private:
  Task<Result<size_t>> write(std::span<const uint8_t> piece);
  // Reads the rest of a record's head: the bytes before its length, then the length.
  Task<Status> readHead();
  Error endOfHead(const Error& e) const;

  std::string server_;
  size_t remain_ = 0;           // payload bytes of the current record not read yet
  bool inHead_ = false;         // a record's head is being read
  size_t skip_ = 0;             // bytes of it still to skip
  std::array<uint8_t, 2> len_;  // its length, lenHave_ bytes of it so far
  size_t lenHave_ = 0;
  bool headBegun_ = false;  // some of the head has arrived
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

// The ClientHello record carrying data in its session ticket and server in its server name
// (217 + data + server bytes). Random parts from the disguise generator; unixTime at 11..14.
std::vector<uint8_t> makeClientHelloMsg(std::span<const uint8_t> data, const std::string& server, uint32_t unixTime);

}  // namespace core::transport::simple_obfs

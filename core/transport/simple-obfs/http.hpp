// The simple-obfs HTTP disguise: the first write goes out as the body of an HTTP/1.1
// WebSocket upgrade request, the head of the server's first answer is dropped; every other
// byte passes unchanged. Nothing is checked in the server's answer.
//
//   auto c = std::make_shared<HTTPObfs>(tcp, "www.bing.com", "8388");
//   co_await c->Write(firstRequest);      // GET / ... Content-Length, then the bytes
#pragma once

#include <string>

#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"

namespace core::transport::simple_obfs {

namespace net = common::net;
using common::task::Task;

// The largest response head taken from the server's first answer (one read).
inline constexpr size_t kHTTPResponseBuffer = 20480;

class HTTPObfs final : public net::ConnWrapper {
 public:
  // host: the disguise host; port: the server port exactly as written in its address.
  HTTPObfs(net::ConnPtr c, std::string host, std::string port)
      : ConnWrapperOf(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  // The first call sends the disguise request around data (a failed send still counts as the
  // one request of this connection); later calls pass data through.
  Task<Result<size_t>> Write(std::span<const uint8_t> data) override;
  // The first answer loses its head up to "\r\n\r\n"; an answer without one in its first
  // read of at most kHTTPResponseBuffer bytes reads as the end of the stream.
  Task<Result<size_t>> Read(std::span<uint8_t> dst) override;

 private:
  std::string host_, port_;
  common::pool::Buffer buf_;  // first-answer bytes after the head not handed out yet
  size_t offset_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

namespace detail {
// The disguise request for host, port and a body of data (random key and user agent).
std::string BuildRequest(const std::string& host, const std::string& port, std::span<const uint8_t> data);
}  // namespace detail

}  // namespace core::transport::simple_obfs

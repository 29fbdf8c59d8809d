// A DNS-over-QUIC server (RFC 9250 framing) on the core's QUIC layer, on 127.0.0.1, for tests.
// Every A question is answered with 10.1.2.3 (TTL 60) and the query's id.
//
//   testing_support::DoQServer server(cert);            // ALPN "doq"
//   ... NewDoQ(nullptr, server.Addr().String(), "") ...
//   server.Queries();                                    // the raw queries, as received
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "testing/quic_server.hpp"

namespace testing_support {

struct DoQOptions {
  std::chrono::milliseconds IdleTimeout{30000};  // the server's idle timeout
  bool Pieces = false;                           // answer a few bytes at a time
};

class DoQServer {
 public:
  explicit DoQServer(const Certificate& cert, DoQOptions opts = {});
  bool Ready() const { return server_ && server_->Ready(); }
  core::common::net::AddrPort Addr() const { return server_->Addr(); }
  // The queries received so far, as bytes without the length prefix.
  std::vector<std::vector<uint8_t>> Queries() const;
  // Connections accepted so far.
  int Connections() const { return server_->Accepted(); }

  struct State {
    mutable std::mutex mu;
    std::vector<std::vector<uint8_t>> queries;
    bool pieces = false;
  };

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<QuicServer> server_;
};

// A DNS-over-HTTPS server on HTTP/3 (RFC 8484 GET: "dns=" in the query, base64url without
// padding) on 127.0.0.1; every A question is answered with 10.1.2.3 (TTL 60), echoing the id.
class DoH3Server {
 public:
  explicit DoH3Server(const Certificate& cert, uint16_t port = 0);
  bool Ready() const { return server_ && server_->Ready(); }
  core::common::net::AddrPort Addr() const { return server_->Addr(); }
  // The requests so far: method, path and the accept header, joined by blanks.
  std::vector<std::string> Requests() const;
  // Connections accepted so far.
  int Connections() const { return server_->Accepted(); }

  struct State {
    mutable std::mutex mu;
    std::vector<std::string> requests;
  };

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<QuicServer> server_;
};

}  // namespace testing_support

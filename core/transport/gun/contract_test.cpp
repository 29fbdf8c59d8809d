// The stream contract (testing/conn_contract.hpp) for the gRPC-style tunnel: the client over a
// pipe against a TLS server with ALPN "h2", an nghttp2 server session above it and, on the
// request's stream, a double of the serving end's framing (each write one message of protobuf
// field 1, reads the payloads of the client's messages).
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <nghttp2/nghttp2.h>

#include "core/common/net/cert.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"
#include "core/transport/gun/gun.hpp"
#include "testing/asio_conn.hpp"
#include "testing/conn_contract.hpp"
#include "testing/h2_conn_server.hpp"

namespace core::transport::gun {
namespace {

namespace asio = boost::asio;
namespace errors = common::errors;
namespace ssl = boost::asio::ssl;
using common::task::RunSync;
using testing_support::ConnCase;
using testing_support::ConnContract;
using TlsServer = testing_support::TlsServerConn;

const bool linked = testing_support::LinkConnContract();

ssl::context& serverContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_server);
    auto cert = common::net::ParseCert("", "");
    EXPECT_TRUE(cert && cert->Use(*c));
    SSL_CTX_set_alpn_select_cb(
        c->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          unsigned char* o = nullptr;
          if (nghttp2_select_next_protocol(&o, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
          *out = o;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return c;
  }();
  return *ctx;
}

// The serving end's framing over the request's stream. Only the table's peer side: no deadline
// is ever set on it, so a message header is read whole in one go.
class grpcFrames final : public net::ConnWrapper {
 public:
  explicit grpcFrames(net::ConnPtr c) : ConnWrapperOf(std::move(c)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    while (remain_ == 0) {
      std::array<uint8_t, 6> head{};  // gRPC flag and length, the field's tag
      auto h = co_await net::ReadFull(*Upstream(), head);
      if (!h) co_return Fail(h.error());
      if (head[0] != 0 || head[5] != 0x0A) co_return Fail("grpc: not a field-1 message");
      uint64_t n = 0;
      for (int shift = 0;; shift += 7) {
        uint8_t b = 0;
        auto r = co_await net::ReadFull(*Upstream(), std::span(&b, 1));
        if (!r) co_return Fail(r.error() == errors::ErrEOF ? errors::ErrUnexpectedEOF : r.error());
        n |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      remain_ = n;
    }
    auto r = co_await Upstream()->Read(buf.first(std::min<uint64_t>(buf.size(), remain_)));
    if (!r) co_return Fail(r.error() == errors::ErrEOF ? errors::ErrUnexpectedEOF : r.error());
    remain_ -= *r;
    co_return *r;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> msg(kFrontHeadroom + buf.size());
    const size_t h = PutFrameHeader(msg, buf.size());
    std::memcpy(msg.data() + h, buf.data(), buf.size());
    msg.resize(h + buf.size());
    auto w = co_await Upstream()->Write(msg);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

 private:
  uint64_t remain_ = 0;
};

std::pair<net::ConnPtr, net::ConnPtr> gunPair() {
  auto [near, far] = net::Pipe();
  auto tlsServer = TlsServer::Make(far, serverContext());
  auto handshake = std::make_shared<Status>();
  common::task::Event handshaken = testing_support::ServeTlsHandshake(tlsServer, handshake);
  component::tls::Config cfg;
  cfg.ServerName = "a.test";
  cfg.InsecureSkipVerify = true;
  auto client = StreamGunWithConn(near, cfg, {.ServiceName = "svc", .Host = "a.test"});
  handshaken.WaitBlocking();
  EXPECT_TRUE(*handshake) << handshake->error().Message();
  auto h2 = testing_support::H2ConnServer::Start(tlsServer, {{"content-type", "application/grpc"}});
  auto served = RunSync(h2->Accept());
  EXPECT_TRUE(served) << served.error().Message();
  auto requests = h2->Requests();
  EXPECT_EQ(requests.size(), 1u);
  if (!requests.empty()) {
    EXPECT_EQ(requests[0][":path"], "/svc/Tun");
    EXPECT_EQ(requests[0]["content-type"], "application/grpc");
  }
  return {client, net::ConnPtr(std::make_shared<grpcFrames>(*served))};
}

INSTANTIATE_TEST_SUITE_P(Gun, ConnContract, ::testing::Values(ConnCase{"Stream", gunPair, true}),
                         testing_support::CaseName);

}  // namespace
}  // namespace core::transport::gun

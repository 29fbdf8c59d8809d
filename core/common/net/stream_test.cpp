// asio::ssl and Beast over the AsyncStream adaptor, on the in-memory pipe and on loopback TCP.
#include "core/common/net/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "core/common/net/pipe.hpp"
#include "core/common/task/context.hpp"
#include "testing/conn_pair.hpp"

namespace core::common::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using task::Task;

// A throwaway self-signed certificate for "vorla.test".
struct Identity {
  // Both objects are released by OpenSSL's own free functions through the shared_ptr deleters.
  std::shared_ptr<EVP_PKEY> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::shared_ptr<X509> cert{X509_new(), X509_free};

  Identity() {
    X509* x = cert.get();
    // The version field counts from zero: 2 means X.509 v3, which the extension added below needs.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.get());
    // This pointer belongs to the certificate: entries added through it land in the subject
    // directly, and it must not be freed here.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vorla.test"), -1, -1,
                               0);
    // Issuer equal to subject, signed with the certificate's own key, lets it serve as its own
    // root in trust().
    X509_set_issuer_name(x, name);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>("DNS:vorla.test"));
    X509_add_ext(x, san, -1);
    // X509_add_ext stored a copy, so the original is still ours to free.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(x, key.get(), EVP_sha256());
  }

  // The context takes its own references to both, so it may outlive this Identity.
  void serve(ssl::context& ctx) const {
    SSL_CTX_use_certificate(ctx.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get());
  }
  // A client that trusts only this certificate and checks the host name.
  void trust(ssl::context& ctx, const std::string& host) const {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), cert.get());
    ctx.set_verify_mode(ssl::verify_peer);
    // The store settles whether the chain is trusted; this callback adds the name check, so a
    // trusted certificate for another host still fails.
    ctx.set_verify_callback(ssl::host_name_verification(host));
  }
};

using Pair = std::pair<ConnPtr, ConnPtr>;
using Make = Pair (*)();

// The parameter is a function that makes a connected pair, so each test runs on a fresh pair for
// every transport listed at the end.
class OverAsyncStream : public ::testing::TestWithParam<Make> {};

// Serves one HTTPS request: the reply body echoes the request target.
Task<void> serveOnce(ConnPtr conn, std::shared_ptr<const Identity> id) {
  ssl::context ctx(ssl::context::tls_server);
  id->serve(ctx);
  ssl::stream<AsyncStream> tls(AsyncStream(conn), ctx);
  // as_tuple returns errors as values instead of throwing them, so a client that rejects the
  // certificate merely ends this task here.
  auto [hs] = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hs) co_return;
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rd, n] = co_await http::async_read(tls, buf, req, asio::as_tuple(asio::use_awaitable));
  if (rd) co_return;
  http::response<http::string_body> res(http::status::ok, req.version());
  res.body() = "hello " + std::string(req.target());
  // Sets Content-Length from the body, so it must follow the body's assignment; the client then
  // knows where the reply ends without waiting for the close.
  res.prepare_payload();
  (void)co_await http::async_write(tls, res, asio::as_tuple(asio::use_awaitable));
  (void)conn->Close();
}

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One HTTPS GET as a client that expects `host`; the body, or the error's message.
Task<std::string> getOnce(ConnPtr conn, std::shared_ptr<const Identity> id, std::string host) {
  ssl::context ctx(ssl::context::tls_client);
  id->trust(ctx, host);
  ssl::stream<AsyncStream> tls(AsyncStream(conn), ctx);
  // The server name travels in the ClientHello, so it has to be set before the handshake. It does
  // not affect which name the client verifies.
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  auto [hs] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  // Each failure is prefixed with its stage, which lets a test tell a refused handshake from a
  // later read or write error.
  if (hs) co_return "handshake: " + hs.message();
  // 11 stands for HTTP/1.1.
  http::request<http::string_body> req(http::verb::get, "/path?q=1", 11);
  req.set(http::field::host, host);
  auto [wr, wn] = co_await http::async_write(tls, req, asio::as_tuple(asio::use_awaitable));
  if (wr) co_return "write: " + wr.message();
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rd, rn] = co_await http::async_read(tls, buf, res, asio::as_tuple(asio::use_awaitable));
  if (rd) co_return "read: " + rd.message();
  co_return std::to_string(res.result_int()) + " " + res.body();
}
#pragma GCC diagnostic pop

TEST_P(OverAsyncStream, TlsHandshakeAndAnHttpExchange) {
  auto id = std::make_shared<const Identity>();
  auto [client, server] = GetParam()();
  // The server must be running before RunSync blocks this thread on the client, since the
  // handshake needs both ends to make progress.
  task::Spawn(server->GetExecutor(), serveOnce(server, id), "tls server");
  std::string got = task::RunSync(getOnce(client, id, "vorla.test"), client->GetExecutor());
  // Status 200, a space, then the body: "hello " followed by the target "/path?q=1".
  EXPECT_EQ(got, "200 hello /path?q=1");
  (void)client->Close();
}

TEST_P(OverAsyncStream, AWrongHostFailsTheHandshake) {
  auto id = std::make_shared<const Identity>();
  auto [client, server] = GetParam()();
  task::Spawn(server->GetExecutor(), serveOnce(server, id), "tls server");
  // The certificate is in the client's store but names only vorla.test, so the name is the one
  // check that can fail.
  std::string got = task::RunSync(getOnce(client, id, "other.test"));
  EXPECT_TRUE(got.starts_with("handshake: ")) << got;
  EXPECT_NE(got.find("certificate verify failed"), std::string::npos) << got;
  (void)client->Close();
  (void)server->Close();
}

// The steps share one pair and their order matters: the timeout leaves it open, then the server's
// end closes, then the client's.
TEST_P(OverAsyncStream, ConnErrorsReachBeastAsAsioCodes) {
  auto [client, server] = GetParam()();
  // Every call builds a new stream and buffer, so nothing of a failed read carries over to the
  // next.
  auto readResponse = [](ConnPtr c) -> Task<boost::system::error_code> {
    AsyncStream s(c);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [ec, n] = co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  // The read deadline passes: timed_out, and the stream stays usable.
  ASSERT_TRUE(client->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  // The server end never writes in this test, so only the deadline can end this read.
  EXPECT_EQ(task::RunSync(readResponse(client)), asio::error::timed_out);
  // Clears the deadline; left in place, it would make the next read time out instead of seeing the
  // peer's close.
  ASSERT_TRUE(client->SetReadDeadline({}));
  // The peer goes away before answering: Beast's end of stream, from the adaptor's eof.
  ASSERT_TRUE(server->Close());
  // Beast reports end_of_stream only when eof comes before any byte of a message; after a partial
  // one it would be partial_message.
  EXPECT_EQ(task::RunSync(readResponse(client)), http::error::end_of_stream);
  // Our own side closed: bad_descriptor, as for a closed socket.
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(task::RunSync(readResponse(client)), asio::error::bad_descriptor);

  EXPECT_EQ(ToErrorCode(errors::ErrEOF), asio::error::eof);
  // Wrapping adds context to the message but must not hide that the error is a timeout.
  EXPECT_EQ(ToErrorCode(Wrap(errors::ErrTimeout, "read")), asio::error::timed_out);
  EXPECT_EQ(ToErrorCode(errors::ErrDeadlineExceeded), asio::error::timed_out);
  EXPECT_EQ(ToErrorCode(errors::ErrCanceled), asio::error::operation_aborted);
  // Closed and cancelled keep their identities through the round trip.
  EXPECT_TRUE(errors::FromErrorCode(ToErrorCode(errors::ErrClosed)) == errors::ErrClosed);
  EXPECT_TRUE(errors::FromErrorCode(ToErrorCode(errors::ErrCanceled)) == errors::ErrCanceled);
  // The text plays no part in the mapping: an Error built from a string alone carries no code and
  // falls through to io_error.
  EXPECT_EQ(ToErrorCode(Error("connection reset by peer")), boost::system::errc::io_error);
  // A system failure under the stream keeps its code.
  EXPECT_EQ(ToErrorCode(Wrap(errors::FromErrorCode(asio::error::connection_reset), "read")),
            asio::error::connection_reset);
}

// Test names come from the position in Values, index 0 being Pipe and any other Tcp, so a
// reordered or longer list needs the lambda changed too.
INSTANTIATE_TEST_SUITE_P(Streams, OverAsyncStream, ::testing::Values<Make>(&Pipe, &testing_support::TcpPair),
                         [](const auto& info) { return info.index == 0 ? "Pipe" : "Tcp"; });

}  // namespace
}  // namespace core::common::net

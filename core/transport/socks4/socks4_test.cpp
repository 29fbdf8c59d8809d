/*
 * Feeds raw SOCKS4 requests to ServerHandshake over an in-memory pipe and compares the parsed
 * target, the command, the error and the exact reply bytes. Cases with a finite request go through
 * serve, which writes the whole request before the handshake starts, so they need no second
 * thread. The deadline case drives the pipe itself, because it needs a client that stays open and
 * silent.
 */
#include "core/transport/socks4/socks4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"

namespace core::transport::socks4 {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Outcome {
  Request req;
  Bytes reply;  // what the server wrote back before the stream ended
};

// Feeds one request to the server side and collects its answer.
Outcome serve(const Bytes& request, component::auth::AuthenticatorPtr authenticator = nullptr) {
  auto [client, server] = common::net::Pipe();
  // The write completes before anyone reads, so this relies on the pipe buffering the request.
  // Ending the client's writing side then turns a request that is too short into an end-of-stream
  // error; the background context would not stop the wait.
  EXPECT_TRUE(RunSync(client->Write(request)));
  (void)client->CloseWrite();
  Outcome out;
  out.req = RunSync(ServerHandshake(Context::Background(), *server, authenticator));
  (void)server->Close();
  // Reads until Read fails. Closing the server above is what ends this loop; with the server still
  // open it would wait for more after the reply.
  out.reply = RunSync([](common::net::ConnPtr c) -> Task<Bytes> {
    Bytes all, buf(64);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) co_return all;
      all.insert(all.end(), buf.begin(), buf.begin() + *n);
    }
  }(client));
  return out;
}

TEST(Socks4Handshake, Socks4Target) {
  auto out = serve(cat({{4, 1, 0, 80, 1, 2, 3, 4}, text("bob"), {0}}));
  ASSERT_TRUE(out.req.Err) << out.req.Err.error().Message();
  EXPECT_EQ(out.req.Target, "1.2.3.4:80");
  EXPECT_EQ(out.req.Command, CmdConnect);
  // The reply starts with 0 rather than 4, then comes the code, then the port and address echoed
  // from the request.
  EXPECT_EQ(out.reply, (Bytes{0, 90, 0, 80, 1, 2, 3, 4}));
}

TEST(Socks4Handshake, Socks4aTargetByName) {
  auto out = serve(cat({{4, 1, 0, 80, 0, 0, 0, 1}, {0}, text("example.com"), {0}}));
  ASSERT_TRUE(out.req.Err);
  EXPECT_EQ(out.req.Target, "example.com:80");
  EXPECT_EQ(out.reply, (Bytes{0, 90, 0, 80, 0, 0, 0, 1}));

  // A name with a colon is bracketed so that the target still splits.
  auto v6 = serve(cat({{4, 1, 1, 187, 0, 0, 0, 255}, {0}, text("::1"), {0}}));
  // Port bytes 1, 187 are 1 * 256 + 187 = 443.
  EXPECT_EQ(v6.req.Target, "[::1]:443");
}

TEST(Socks4Handshake, ZeroAddressIsNoMarker) {
  // Nothing follows the user id; a host name would be left unread.
  auto out = serve(cat({{4, 1, 0, 80, 0, 0, 0, 0}, text("u"), {0}}));
  ASSERT_TRUE(out.req.Err);
  EXPECT_EQ(out.req.Target, "0.0.0.0:80");
}

TEST(Socks4Handshake, RefusalsWithoutReply) {
  auto bind = serve(cat({{4, 2, 0, 80, 1, 2, 3, 4}, {0}}));
  ASSERT_FALSE(bind.req.Err);
  EXPECT_EQ(bind.req.Err.error(), ErrCommandNotSupported);
  EXPECT_EQ(bind.req.Command, CmdBind);
  EXPECT_TRUE(bind.reply.empty());

  auto v5 = serve({5, 1, 0, 80, 1, 2, 3, 4, 0});
  ASSERT_FALSE(v5.req.Err);
  EXPECT_EQ(v5.req.Err.error(), ErrVersionMismatched);
  EXPECT_TRUE(v5.reply.empty());

  // Six of the eight fixed bytes. Ending inside them is ErrUnexpectedEOF, while ending before the
  // user id's zero byte, as in noNull below, is ErrEOF.
  auto cut = serve({4, 1, 0, 80, 1, 2});
  ASSERT_FALSE(cut.req.Err);
  EXPECT_EQ(cut.req.Err.error(), common::errors::ErrUnexpectedEOF);

  auto noNull = serve(cat({{4, 1, 0, 80, 1, 2, 3, 4}, text("bob")}));
  EXPECT_EQ(noNull.req.Err.error(), common::errors::ErrEOF);
  EXPECT_TRUE(noNull.reply.empty());
}

TEST(Socks4Handshake, UsersNeedAnEmptyPassword) {
  auto users = component::auth::NewAuthenticator({{"bob", "secret"}, {"eve", ""}});
  auto bob = serve(cat({{4, 1, 0, 80, 1, 2, 3, 4}, text("bob"), {0}}), users);
  ASSERT_FALSE(bob.req.Err);
  EXPECT_EQ(bob.req.Err.error(), ErrRequestIdentdMismatched);
  EXPECT_EQ(bob.reply, (Bytes{0, 93, 0, 80, 1, 2, 3, 4}));  // the rejection is still answered

  auto eve = serve(cat({{4, 1, 0, 80, 1, 2, 3, 4}, text("eve"), {0}}), users);
  ASSERT_TRUE(eve.req.Err);
  EXPECT_EQ(eve.reply, (Bytes{0, 90, 0, 80, 1, 2, 3, 4}));

  // An empty user id is looked up like any other and is not in the list.
  auto nobody = serve(cat({{4, 1, 0, 80, 1, 2, 3, 4}, {0}}), users);
  EXPECT_EQ(nobody.req.Err.error(), ErrRequestIdentdMismatched);
}

TEST(Socks4Handshake, FieldsAreBounded) {
  // 255 bytes is the longest accepted length for both fields; 256 fails even though a zero byte
  // follows.
  auto longest = serve(cat({{4, 1, 0, 80, 0, 0, 0, 1}, Bytes(255, 'u'), {0}, Bytes(255, 'h'), {0}}));
  ASSERT_TRUE(longest.req.Err);
  EXPECT_EQ(longest.req.Target, std::string(255, 'h') + ":80");

  auto user = serve(cat({{4, 1, 0, 80, 1, 2, 3, 4}, Bytes(256, 'u'), {0}}));
  EXPECT_EQ(user.req.Err.error(), ErrFieldTooLong);
  EXPECT_TRUE(user.reply.empty());
  auto host = serve(cat({{4, 1, 0, 80, 0, 0, 0, 1}, {0}, Bytes(256, 'h'), {0}}));
  EXPECT_EQ(host.req.Err.error(), ErrFieldTooLong);
}

TEST(Socks4Handshake, BoundToTheCallersContext) {
  auto [client, server] = common::net::Pipe();
  ASSERT_TRUE(RunSync(client->Write(Bytes{4, 1, 0, 80, 1, 2, 3, 4, 'b'})));  // no end of the user id
  // The client stays open, so the deadline is what ends the wait for the zero byte.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = RunSync(ServerHandshake(ctx, *server, nullptr));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error(), common::errors::ErrDeadlineExceeded) << r.Err.error().Message();
  cancel();
}

}  // namespace
}  // namespace core::transport::socks4

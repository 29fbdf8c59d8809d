// The stream contract (testing/conn_contract.hpp) for the VMess streams: the client's body
// stream against the server's over a pipe, under the AEAD and the legacy header, and the
// WebSocket transport against a Beast WebSocket server; the packet contract for XUDP.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "core/common/net/pipe.hpp"
#include "core/common/task/event.hpp"
#include "core/transport/vmess/client.hpp"
#include "core/transport/vmess/mux.hpp"
#include "core/transport/vmess/xudp.hpp"
#include "core/transport/vmess/server.hpp"
#include "core/transport/vmess/websocket.hpp"
#include "testing/asio_conn.hpp"
#include "testing/conn_contract.hpp"
#include "testing/packet_session_conn.hpp"

// A Beast WebSocket over a Conn ends by closing the Conn.
namespace core::common::net {
inline void beast_close_socket(AsyncStream& s) { (void)s.conn()->Close(); }
inline void teardown(boost::beast::role_type, AsyncStream& s, boost::beast::error_code& ec) {
  (void)s.conn()->Close();
  ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type, AsyncStream& s, Handler&& h) {
  (void)s.conn()->Close();
  boost::asio::post(s.get_executor(), [h = std::forward<Handler>(h)]() mutable { h(boost::beast::error_code{}); });
}
}  // namespace core::common::net

namespace core::transport::vmess {
namespace {

namespace asio = boost::asio;
using common::task::Context;
using common::task::RunSync;
using testing_support::ConnCase;
using testing_support::ConnContract;
using testing_support::PacketConnContract;

const bool linked = testing_support::LinkConnContract();
const std::string kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// The server's end of an accepted stream, handed to the test; the handler holds the request
// open until the test closes that end.
class heldConn final : public net::ConnWrapper {
 public:
  explicit heldConn(net::ConnPtr c) : ConnWrapperOf(std::move(c)) {}
  Status Close() override {
    released.Set();
    return ConnWrapperOf::Close();
  }
  common::task::Event released;
};

class handOver final : public Handler {
 public:
  Task<Status> NewConnection(Context, net::ConnPtr conn, net::Addr, socks5::Addr) override {
    auto held = std::make_shared<heldConn>(std::move(conn));
    accepted.set_value(held);
    (void)co_await held->released.Wait();
    co_return Status{};
  }
  Task<Status> NewPacketConnection(Context, PacketSessionPtr s, net::Addr) override {
    (void)s->Close();
    co_return Status{};
  }
  void NewError(Context, const Error&) override {}
  std::promise<net::ConnPtr> accepted;
};

testing_support::ConnPair vmessPair(ClientOptions o, int alterID) {
  auto [near, far, link] = testing_support::SplitPipe();
  auto h = std::make_shared<handOver>();
  auto server = std::make_shared<Server>(h, ServerOptions{});
  EXPECT_TRUE(server->UpdateUsers({"u"}, {kUser}, {alterID}));
  EXPECT_TRUE(server->Start());
  common::task::Spawn([](std::shared_ptr<Server> s, net::ConnPtr c) -> Task<void> {
    (void)co_await s->HandleConn(Context::Background(), c, c->RemoteAddr());
    (void)s->Close();
  }(server, far));
  o.UserID = kUser;
  o.AlterID = alterID;
  auto client = *Client::New(o);
  auto target = *socks5::ParseAddr("127.0.0.1:80");
  auto conn = RunSync(client->DialConn(near, CommandTCP, target, false));
  EXPECT_TRUE(conn) << conn.error().Message();
  auto served = h->accepted.get_future();
  // The server answers the request with its first write: the client's first read takes the
  // response header, so the pair is whole only once the server has the request.
  return {*conn, served.get(), link};
}

using WsServer = testing_support::AsioStreamConn<boost::beast::websocket::stream<net::AsyncStream>>;

testing_support::ConnPair websocketPair() {
  auto [near, far, link] = testing_support::SplitPipe();
  auto server = WsServer::Make(far);
  server->stream().binary(true);
  common::task::Event accepted;
  common::task::Spawn([](WsServer::Ptr s, common::task::Event done) -> Task<void> {
    auto accept = [](auto& ws) { return ws.async_accept(asio::as_tuple(asio::use_awaitable)); };
    auto run = s->Run(accept);
    auto st = co_await std::move(run);
    EXPECT_TRUE(st) << st.error().Message();
    done.Set();
  }(server, accepted));
  WebsocketConfig cfg{.Host = "a.test", .Port = "80", .Path = "/ws"};
  auto client = RunSync(StreamWebsocketConn(near, cfg));
  EXPECT_TRUE(client) << client.error().Message();
  accepted.WaitBlocking();
  return {*client, server, link};
}

INSTANTIATE_TEST_SUITE_P(
    Vmess, ConnContract,
    ::testing::Values(ConnCase{"AeadGcm", [] { return vmessPair({.Security = "aes-128-gcm"}, 0); }, true},
                      ConnCase{"AeadChachaPaddedAuthenticatedLength",
                               [] {
                                 return vmessPair({.Security = "chacha20-poly1305",
                                                   .GlobalPadding = true,
                                                   .AuthenticatedLength = true},
                                                  0);
                               },
                               true},
                      ConnCase{"LegacyNone", [] { return vmessPair({.Security = "none"}, 2); }, true},
                      ConnCase{"Websocket", websocketPair, true, false}),
    testing_support::CaseName);

// The packet contract for XUDP: the client's packet connection against the server's Mux.Cool
// side over a pipe, whose kept session is seen as a packet connection.
testing_support::PacketPair xudpPair() {
  auto [near, far, link] = testing_support::SplitPipe();
  auto catcher = std::make_shared<testing_support::SessionCatcher>();
  auto kept = std::make_shared<XUDPSessions>(std::chrono::milliseconds(100));
  common::task::Spawn([](net::ConnPtr body, HandlerPtr h, std::shared_ptr<XUDPSessions> kept) -> Task<void> {
    (void)co_await ServeMux(Context::Background(), body, body->RemoteAddr(), std::move(h), std::move(kept));
  }(far, catcher, kept));
  auto client = NewXUDPConn(near, NewGlobalID("198.51.100.7:5353"));
  const auto dst = *net::ParseAddrPort("192.0.2.1:53");
  // The first datagram opens the session on the server; the pair starts after it.
  const std::string open = "open";
  EXPECT_TRUE(RunSync(client->WriteTo({reinterpret_cast<const uint8_t*>(open.data()), open.size()}, dst)));
  auto server = std::make_shared<testing_support::SessionPacketConn>(catcher->Next());
  std::vector<uint8_t> buf(64);
  auto first = RunSync(server->ReadFrom(buf));
  EXPECT_TRUE(first && first->first == open.size());
  return {client, server, dst, dst, link};
}
INSTANTIATE_TEST_SUITE_P(Vmess, PacketConnContract, ::testing::Values(testing_support::PacketCase{"Xudp", xudpPair}),
                         testing_support::PacketCaseName);

// The server's side keeps the rule for a datagram larger than the reader's buffer too: the
// handler's read drops it whole and takes the next one.
TEST(XUDPServerSession, ADatagramLargerThanTheBufferIsDroppedWhole) {
  auto p = xudpPair();
  const std::vector<uint8_t> big(1500, 'L');
  const std::string fits = "fits";
  ASSERT_TRUE(RunSync(p.a->WriteTo(big, p.toB)));
  ASSERT_TRUE(RunSync(p.a->WriteTo({reinterpret_cast<const uint8_t*>(fits.data()), fits.size()}, p.toB)));
  std::vector<uint8_t> buf(1000);
  auto got = RunSync(p.b->ReadFrom(buf));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->first)), fits);
  (void)p.a->Close();
  (void)p.b->Close();
}

}  // namespace
}  // namespace core::transport::vmess

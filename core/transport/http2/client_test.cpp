#include "core/transport/http2/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "testing/h2_conn_server.hpp"
#include "testing/h2_server.hpp"

namespace core::transport::http2 {
namespace {

using common::net::AddrPort;
using common::net::IPv4;
using common::task::RunSync;

Task<Result<ClientConnPtr>> connect(uint16_t port) {
  auto tcp = co_await common::net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
  if (!tcp) co_return Fail(tcp.error());
  co_return ClientConn::New(*tcp);
}

TEST(RequireH2, NamesWhatWasNegotiated) {
  component::tls::ConnectionState st;
  EXPECT_EQ(RequireH2(st).error().Message(), "http2: unexpected ALPN protocol , want h2");
  st.NegotiatedProtocol = "http/1.1";
  EXPECT_EQ(RequireH2(st).error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
  st.NegotiatedProtocol = "h2";
  EXPECT_TRUE(RequireH2(st));
}

// Pings answer; a stream's own read deadline fails its read and the connection goes on; a
// shutdown with a stream left open ends at its bound.
TEST(ClientConn, PingDeadlineAndBoundedShutdown) {
  testing_support::H2EchoServer server({});
  auto r = RunSync([](uint16_t port) -> Task<Result<std::vector<std::string>>> {
    auto cc = co_await connect(port);
    if (!cc) co_return Fail(cc.error());
    std::vector<std::string> out;
    auto [pctx, pcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto rtt = co_await (*cc)->Ping(pctx);
    pcancel();
    out.push_back(rtt ? "pong" : rtt.error().Message());

    auto st = (*cc)->Open({.Method = "POST", .Authority = "a.test", .Path = "/x"});
    if (!st) co_return Fail(st.error());
    (*st)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
    uint8_t b[4];
    auto n = co_await (*st)->Read(b);
    out.push_back(n ? "read" : n.error().Message());
    (*st)->SetReadDeadline({});
    const std::string hi = "hi";
    auto w = co_await (*st)->Write({reinterpret_cast<const uint8_t*>(hi.data()), hi.size()});
    if (!w) co_return Fail(w.error());
    n = co_await (*st)->Read(b);
    out.push_back(n ? std::string(reinterpret_cast<char*>(b), *n) : n.error().Message());

    // The stream stays open (no end of body): the shutdown gives up at its bound and closes.
    const auto start = std::chrono::steady_clock::now();
    auto [sctx, scancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    (void)co_await (*cc)->Shutdown(sctx);
    scancel();
    const auto took = std::chrono::steady_clock::now() - start;
    out.push_back((*cc)->Closed() ? "closed" : "open");
    out.push_back(took < std::chrono::seconds(3) ? "bounded" : "unbounded");
    n = co_await (*st)->Read(b);
    out.push_back(n ? "read" : n.error().Message());
    co_return out;
  }(server.Port()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"pong", "i/o timeout", "hi", "closed", "bounded",
                                          "use of closed network connection"}));
}

// A dropped stream handle resets the stream; the connection takes new streams after it.
TEST(ClientConn, DroppedStreamsAreReset) {
  testing_support::H2EchoServer server({});
  auto r = RunSync([](uint16_t port) -> Task<Result<size_t>> {
    auto cc = co_await connect(port);
    if (!cc) co_return Fail(cc.error());
    for (int i = 0; i < 300; ++i) {
      auto st = (*cc)->Open({.Method = "POST", .Authority = "a.test", .Path = "/x"});
      if (!st) co_return Fail(st.error());
      auto head = co_await (*st)->Head();
      if (!head) co_return Fail(head.error());
      if (head->Status != 200) co_return Fail("bad status");
    }
    (void)co_await common::task::Sleep(Context::Background(), std::chrono::milliseconds(100));
    if (!(*cc)->CanTakeNewRequest()) co_return Fail("no room for a new stream");
    co_return (*cc)->ActiveStreams();
  }(server.Port()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0u) << "every dropped stream was reset and forgotten";
}

// A write held back by flow control and cut by Reset or CloseLocal did not complete: it fails
// with ErrClosed and never reports the whole buffer written.
TEST(Stream, AWriteCutByResetOrCloseLocalFails) {
  for (bool reset : {true, false}) {
    auto [near, far] = common::net::Pipe();
    auto server = testing_support::H2ConnServer::Start(far);  // takes nothing: the window stays shut
    auto cc = ClientConn::New(near);
    ASSERT_TRUE(cc) << cc.error().Message();
    auto st = (*cc)->Open({.Method = "PUT", .Authority = "a.test"});
    ASSERT_TRUE(st) << st.error().Message();
    Stream* s = st->get();
    auto writing = std::async(std::launch::async, [s] {
      std::vector<uint8_t> much(size_t{1} << 20, 'w');  // beyond the 64 KiB the server allows
      return RunSync(s->Write(much));
    });
    auto served = RunSync(server->Accept());
    ASSERT_TRUE(served) << served.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the write is parked
    if (reset) {
      s->Reset();
    } else {
      s->CloseLocal();
    }
    auto w = writing.get();
    ASSERT_FALSE(w.has_value()) << (reset ? "reset" : "close") << ": the cut write reported " << *w;
    EXPECT_TRUE(w.error() == common::errors::ErrClosed) << w.error().Message();
    (void)(*cc)->Close();
    server->Close();
  }
}

}  // namespace
}  // namespace core::transport::http2

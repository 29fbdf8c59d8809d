// The stream contract (testing/conn_contract.hpp) for the HTTP/2 stream transport: the proxied
// bytes as one PUT request's body and its response's, against an nghttp2 server session over
// the other end of a pipe.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include "core/common/net/pipe.hpp"
#include "core/transport/vmess/h2.hpp"
#include "testing/conn_contract.hpp"
#include "testing/h2_conn_server.hpp"

namespace core::transport::vmess {
namespace {

using common::task::RunSync;
using testing_support::ConnCase;
using testing_support::ConnContract;

const bool linked = testing_support::LinkConnContract();

std::pair<net::ConnPtr, net::ConnPtr> h2Pair() {
  auto [near, far] = net::Pipe();
  auto server = testing_support::H2ConnServer::Start(far);
  auto client = StreamH2Conn(near, {.Hosts = {"a.test"}, .Path = "/tunnel"});
  EXPECT_TRUE(client) << client.error().Message();
  // The request goes out with the first write; an empty one sends it and waits for the head.
  auto opened = RunSync((*client)->Write({}));
  EXPECT_TRUE(opened) << opened.error().Message();
  auto served = RunSync(server->Accept());
  EXPECT_TRUE(served) << served.error().Message();
  auto requests = server->Requests();
  EXPECT_EQ(requests.size(), 1u);
  if (!requests.empty()) {
    EXPECT_EQ(requests[0][":method"], "PUT");
    EXPECT_EQ(requests[0][":path"], "/tunnel");
  }
  return {*client, *served};
}

// Close ends the pending read at once, not when the session's bounded shutdown is over: the
// serving end still has its stream (it sees the request's end, and its answer still goes out).
TEST(StreamH2Conn, CloseEndsAPendingReadWhileTheSessionFinishes) {
  auto [client, served] = h2Pair();
  auto pending = std::async(std::launch::async, [c = client] {
    std::array<uint8_t, 8> buf{};
    return RunSync(c->Read(buf));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(client->Close());
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == common::errors::ErrClosed) << r.error().Message();
  std::array<uint8_t, 8> buf{};
  auto end = RunSync(served->Read(buf));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error() == common::errors::ErrEOF) << end.error().Message();
  const std::string answer = "late answer";
  auto w = RunSync(served->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}));
  EXPECT_TRUE(w) << "the session was dropped with the read: " << w.error().Message();
  (void)served->Close();
}

INSTANTIATE_TEST_SUITE_P(H2, ConnContract, ::testing::Values(ConnCase{"Stream", h2Pair, true}),
                         testing_support::CaseName);

}  // namespace
}  // namespace core::transport::vmess

// The mux.cool framing of the v2ray-plugin transport on scripted streams.
#include "core/transport/v2ray-plugin/mux.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/conn_contract.hpp"
#include "testing/script_conn.hpp"

namespace core::transport::v2ray_plugin {
namespace {

using common::task::RunSync;
using testing_support::ScriptConn;
using Steps = std::vector<ScriptConn::Step>;
using namespace std::chrono_literals;

std::string str(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::shared_ptr<Mux> newMux(std::shared_ptr<ScriptConn> c) {
  return std::make_shared<Mux>(c, std::array<uint8_t, 2>{0, 0}, 0, net::IP(net::IPv4::loopback()), "");
}

Result<std::string> readOnce(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = RunSync(c.Read({reinterpret_cast<uint8_t*>(out.data()), out.size()}));
  if (!r) return Fail(r.error());
  out.resize(*r);
  return out;
}

TEST(Mux, FramesOnTheWire) {
  auto script = std::make_shared<ScriptConn>(Steps{});
  auto m = newMux(script);
  const std::string newSession = str({0x00, 0x0C, 0, 0, 0x01, 0x00, 0x01, 0, 0, 0x01, 127, 0, 0, 1});
  EXPECT_EQ(std::string(m->PendingFrame().begin(), m->PendingFrame().end()), newSession);
  ASSERT_EQ(RunSync(m->Write({reinterpret_cast<const uint8_t*>("0123456789"), 10})).value(), 10u);
  EXPECT_EQ(script->Written(), newSession + str({0, 4, 0, 0, 2, 1, 0, 10}) + "0123456789");
  // The new-session frame goes once; a write past one frame's length field is split.
  std::string big(70000, 'b');
  ASSERT_EQ(RunSync(m->Write({reinterpret_cast<const uint8_t*>(big.data()), big.size()})).value(), big.size());
  const std::string w = script->Written().substr(newSession.size() + 18);
  EXPECT_EQ(w.substr(0, 8), str({0, 4, 0, 0, 2, 1, 0xFF, 0xFF}));
  EXPECT_EQ(w.substr(8 + 65535, 8), str({0, 4, 0, 0, 2, 1, 0x11, 0x71}));  // 4465 bytes
  EXPECT_EQ(w.size(), 16 + big.size());
  // IPv6 targets and the UDP network byte.
  Mux v6(script, {0x12, 0x34}, 53, *net::ParseIP("::1"), "udp");
  EXPECT_EQ(std::string(v6.PendingFrame().begin(), v6.PendingFrame().end()),
            str({0, 24, 0x12, 0x34, 1, 0, 2, 0, 53, 3}) + std::string(15, '\0') + str({1}));
}

TEST(Mux, ReadSkipsFramesWithoutDataAndKeepsInStep) {
  auto script = std::make_shared<ScriptConn>(Steps{
      str({0, 4, 0, 1, 4, 0}),                                        // keep-alive, no data
      str({0, 4, 0, 1, 2, 0}),                                        // keep, option none
      str({0, 6, 0, 1, 4, 1, 0xAA, 0xBB, 0, 3}) + "zzz",              // keep-alive with longer metadata and data
      str({0, 4, 0, 7, 2, 1, 0, 10}) + "0123456789",                  // data, in pieces below
      str({0, 4, 0, 7, 2, 1, 0, 2}) + "ok", str({0, 4, 0, 7, 3, 0}),  // the server ends the session
  });
  auto m = newMux(script);
  EXPECT_EQ(readOnce(*m, 4).value(), "0123");
  EXPECT_EQ(readOnce(*m, 4).value(), "4567");
  EXPECT_EQ(readOnce(*m, 64).value(), "89");  // the rest before the next header
  EXPECT_EQ(readOnce(*m, 64).value(), "ok");
  auto end = readOnce(*m, 64);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), common::errors::ErrEOF);
  // Later writes carry the session id of the frames read.
  ASSERT_TRUE(RunSync(m->Write({reinterpret_cast<const uint8_t*>("x"), 1})));
  EXPECT_EQ(script->Written().substr(14), str({0, 4, 0, 7, 2, 1, 0, 1}) + "x");
}

TEST(Mux, BadMetadataLength) {
  for (const std::string& frame : {str({0x02, 0x01, 0, 0}), str({0, 2, 0, 0})}) {
    auto m = newMux(std::make_shared<ScriptConn>(Steps{frame + std::string(600, '\0')}));
    auto r = readOnce(*m, 64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid metalen");
  }
}

TEST(Mux, CloseSendsTheEndFrameThenCloses) {
  auto script = std::make_shared<ScriptConn>(Steps{str({0, 4, 0x12, 0x34, 2, 1, 0, 1}) + "a"});
  auto m = newMux(script);
  ASSERT_EQ(readOnce(*m, 8).value(), "a");
  ASSERT_TRUE(m->Close());
  for (int i = 0; i < 200 && !script->Closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(script->Closed());
  EXPECT_EQ(script->Written(), str({0, 4, 0x12, 0x34, 3, 0}));
}

// The stream contract: one session on both ends of a pipe (the server's frames are the same
// keep frames with data, and the opening frame carries none).
const bool linked = testing_support::LinkConnContract();
testing_support::ConnPair muxPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  const auto host = *net::ParseIP("127.0.0.1");
  return {std::make_shared<Mux>(x, std::array<uint8_t, 2>{0, 1}, 80, host, "tcp"),
          std::make_shared<Mux>(y, std::array<uint8_t, 2>{0, 1}, 80, host, "tcp"), link};
}
using testing_support::ConnContract;
INSTANTIATE_TEST_SUITE_P(V2rayPlugin, ConnContract, ::testing::Values(testing_support::ConnCase{"Mux", muxPair, true}),
                         testing_support::CaseName);

}  // namespace
}  // namespace core::transport::v2ray_plugin

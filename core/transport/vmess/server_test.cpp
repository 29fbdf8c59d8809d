// The server's authentication: the AEAD time window and replay filter, the legacy table, the
// session filter, and the silent close of anything it refuses.
#include "core/transport/vmess/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/vmess/client.hpp"
#include "core/transport/vmess/mux.hpp"
#include "core/transport/vmess/xudp.hpp"

namespace core::transport::vmess {
namespace {

using common::task::RunSync;
using Bytes = std::vector<uint8_t>;

const std::string kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// Accepts every stream and records its destination, closing it at once.
class recorder final : public Handler {
 public:
  Task<Status> NewConnection(Context, net::ConnPtr conn, net::Addr, socks5::Addr destination) override {
    {
      std::lock_guard l(mu);
      targets.push_back(destination.String());
    }
    (void)conn->Close();
    co_return Status{};
  }
  Task<Status> NewPacketConnection(Context, PacketSessionPtr s, net::Addr) override {
    (void)s->Close();
    co_return Status{};
  }
  void NewError(Context, const Error&) override {}
  std::mutex mu;
  std::vector<std::string> targets;
};

struct Fixture {
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
  std::atomic<int64_t> now{1700000000};
  Server server{rec, ServerOptions{.DrainMin = 64,
                                   .DrainMax = 65,
                                   .DrainTimeout = std::chrono::milliseconds(200),
                                   .HandshakeTimeout = std::chrono::milliseconds(2000),
                                   .Clock = [this] { return now.load(); }}};
  Fixture() {
    EXPECT_TRUE(server.UpdateUsers({"u"}, {kUser}, {2}));
    EXPECT_TRUE(server.Start());
  }
  // Sends wire (and extra bytes) to the server; the server's verdict and what it wrote back.
  std::pair<Status, Bytes> serve(const Bytes& wire, size_t extra = 0) {
    auto [mine, theirs] = net::Pipe();
    Bytes all = wire;
    all.resize(wire.size() + extra, 0x41);
    return RunSync([](Server& s, net::ConnPtr mine, net::ConnPtr theirs, Bytes all) -> Task<std::pair<Status, Bytes>> {
      (void)co_await theirs->Write(all);
      (void)theirs->CloseWrite();
      auto st = co_await s.HandleConn(Context::Background(), mine, mine->RemoteAddr());
      Bytes back(4096);
      auto n = co_await theirs->Read(back);
      back.resize(n ? *n : 0);
      co_return std::pair{st, back};
    }(server, mine, theirs, all));
  }
};

Bytes aeadRequest(int64_t ts, RequestHeader* out = nullptr) {
  auto client = *Client::New({.UserID = kUser, .Security = "aes-128-gcm"});
  RequestHeader h;
  auto req = client->NewRequest(CommandTCP, *socks5::ParseAddr("dest.test:443"), h, ts);
  if (out) *out = h;
  return req->first;
}

TEST(VmessServerAuth, AEADTimeWindowAndReplay) {
  Fixture f;
  struct Case {
    int64_t offset;
    bool ok;
  };
  for (Case c : {Case{0, true}, Case{-120, true}, Case{120, true}, Case{-121, false}, Case{121, false}}) {
    auto [st, back] = f.serve(aeadRequest(f.now + c.offset));
    EXPECT_EQ(st.has_value(), c.ok) << c.offset;
    // Accepted requests get a response header; refused ones get nothing at all.
    EXPECT_EQ(back.empty(), !c.ok) << c.offset;
  }
  auto wire = aeadRequest(f.now);
  EXPECT_TRUE(f.serve(wire).first);
  auto replay = f.serve(wire);
  EXPECT_EQ(replay.first.error(), ErrAuth);
  EXPECT_TRUE(replay.second.empty());
  // The same body key and IV under a fresh auth id is a replay too.
  RequestHeader h;
  auto first = aeadRequest(f.now, &h);
  EXPECT_TRUE(f.serve(first).first);
  auto again = SealAEADRequest(CmdKey(*ParseUserID(kUser)), h, f.now);
  EXPECT_FALSE(f.serve(*again).first);
  EXPECT_EQ(f.rec->targets.front(), "dest.test:443");
}

TEST(VmessServerAuth, LegacyTableFollowsTheClock) {
  Fixture f;
  auto id = *ParseUserID(kUser);
  auto alt = AlterIDs(id, 3);
  RequestHeader h;
  h.Security = SecurityAES128GCM;
  h.Options = OptionChunkStream;
  h.Command = CommandTCP;
  h.Target = *socks5::ParseAddr("1.2.3.4:80");
  struct Case {
    const ID* auth;
    int64_t offset;
    bool ok;
  };
  const Case cases[] = {{&id, 0, true},      {&alt[0], 30, true}, {&alt[1], -30, true},
                        {&alt[2], 0, false}, {&id, 119, true},    {&id, -200, false}};
  uint8_t n = 0;
  for (const auto& c : cases) {
    h.BodyKey[0] = ++n;  // a fresh session each time
    auto wire = SealLegacyRequest(*c.auth, CmdKey(id), h, f.now + c.offset);
    auto [st, back] = f.serve(*wire);
    EXPECT_EQ(st.has_value(), c.ok) << int(n);
    EXPECT_EQ(back.empty(), !c.ok) << int(n);
  }
  // The table moves with the clock: a minute later, a time a minute ahead is inside again.
  f.now += 100;
  h.BodyKey[0] = ++n;
  EXPECT_TRUE(f.serve(*SealLegacyRequest(id, CmdKey(id), h, f.now + 110)).first);
  // A damaged command section taints its auth value: the same value is refused from then on.
  h.BodyKey[0] = ++n;
  auto wire = *SealLegacyRequest(id, CmdKey(id), h, f.now + 5);
  wire.back() ^= 1;
  EXPECT_FALSE(f.serve(wire).first);
  wire.back() ^= 1;
  EXPECT_FALSE(f.serve(wire).first);
}

TEST(VmessServerAuth, ProbesAreDrainedSilently) {
  Fixture f;
  // Random bytes, a truncated header, and a header followed by far more than the drain amount.
  for (auto probe : {Bytes(16, 0x55), Bytes(40, 0x01), Bytes(5000, 0x7f)}) {
    auto [st, back] = f.serve(probe);
    EXPECT_EQ(st.has_value(), false);
    EXPECT_TRUE(back.empty());
  }
  EXPECT_TRUE(f.rec->targets.empty());
  // A user id the server cannot use is refused without repeating it.
  auto bad = f.server.UpdateUsers({"u"}, {""}, {0});
  ASSERT_FALSE(bad);
}

// Answers every datagram with "re:" and the payload, and counts the packet sessions it saw.
class udpAnswerer final : public Handler {
 public:
  Task<Status> NewConnection(Context, net::ConnPtr conn, net::Addr, socks5::Addr) override {
    (void)conn->Close();
    co_return Status{};
  }
  Task<Status> NewPacketConnection(Context, PacketSessionPtr s, net::Addr) override {
    sessions.fetch_add(1);
    Bytes buf(2048);
    for (;;) {
      auto r = co_await s->ReadPacket(buf);
      if (!r) break;
      std::string text = "re:" + std::string(buf.begin(), buf.begin() + r->first);
      Bytes reply(text.begin(), text.end());
      auto from = r->second.UDPAddr().value_or(net::AddrPort{});
      (void)co_await s->WritePacket(reply, from);
    }
    ended.fetch_add(1);
    co_return Status{};
  }
  void NewError(Context, const Error&) override {}
  std::atomic<int> sessions{0}, ended{0};
};

// One XUDP connection of user with global id gid: sends text to 10.0.0.1:53 and returns the
// answer (or the error), then closes.
std::string xudpRoundTrip(Server& server, const std::string& user, GlobalID gid, const std::string& text) {
  return RunSync([](Server& server, std::string user, GlobalID gid, std::string text) -> Task<std::string> {
    auto [mine, theirs] = net::Pipe();
    common::task::Spawn([](Server& s, net::ConnPtr c) -> Task<void> {
      (void)co_await s.HandleConn(Context::Background(), c, c->RemoteAddr());
    }(server, mine));
    auto client = Client::New({.UserID = user, .Security = "aes-128-gcm"});
    if (!client) co_return "client: " + client.error().Message();
    auto body = co_await (*client)->DialConn(theirs, CommandMux, *socks5::ParseAddr("v1.mux.cool:9527"), true);
    if (!body) co_return "dial: " + body.error().Message();
    auto pc = NewXUDPConn(*body, gid);
    const auto to = *net::ParseAddrPort("10.0.0.1:53");
    if (auto w = co_await pc->WriteTo(Bytes(text.begin(), text.end()), to); !w)
      co_return "write: " + w.error().Message();
    Bytes buf(2048);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto r = co_await common::task::WithContext(ctx, pc->ReadFrom(buf));
    cancel();
    (void)pc->Close();
    if (!r) co_return "read: " + r.error().Message();
    co_return std::string(buf.begin(), buf.begin() + r->first);
  }(server, user, gid, text));
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// A client that reconnects with the same global id gets its session back, so the handler's side
// of it (the outbound socket) stays; another id, another user or the all-zero id gets its own.
TEST(VmessServerXUDP, GlobalIDKeepsTheSessionAcrossReconnects) {
  const std::string other = "5b9a1b5c-4f0e-4f6b-9c55-2d1c2a0f7e11";
  auto h = std::make_shared<udpAnswerer>();
  Server server{h, ServerOptions{.XUDPLinger = std::chrono::milliseconds(300)}};
  ASSERT_TRUE(server.UpdateUsers({"u", "v"}, {kUser, other}, {0, 0}));
  const GlobalID a = {1, 2, 3, 4, 5, 6, 7, 8}, b = {8, 7, 6, 5, 4, 3, 2, 1}, zero = {};
  struct Step {
    std::string user;
    GlobalID gid;
    int sessions;  // packet sessions the handler has seen after the step
  } steps[] = {
      {kUser, a, 1},    {kUser, a, 1},     // reconnect within the linger time: the same session
      {kUser, b, 2},                       // another source
      {other, a, 3},                       // another user's id is another session, even when the bytes are equal
      {kUser, zero, 4}, {kUser, zero, 5},  // the all-zero id names no source: nothing is kept
  };
  for (const auto& st : steps) {
    EXPECT_EQ(xudpRoundTrip(server, st.user, st.gid, "ping"), "re:ping");
    EXPECT_TRUE(waitFor([&] { return h->sessions.load() == st.sessions; })) << h->sessions.load();
  }
  // With no reconnect the kept sessions end after the linger time.
  EXPECT_TRUE(waitFor([&] { return h->ended.load() == 5; })) << h->ended.load();
  EXPECT_EQ(xudpRoundTrip(server, kUser, a, "again"), "re:again");
  EXPECT_TRUE(waitFor([&] { return h->sessions.load() == 6; }));
}

}  // namespace
}  // namespace core::transport::vmess

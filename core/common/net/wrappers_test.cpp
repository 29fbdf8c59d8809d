// Tests of the small wrappers: the upstream chain with NeedHandshake, reference-holding
// connections, and the stream view of a packet connection.
#include <gtest/gtest.h>

#include <deque>

#include "core/common/net/bindconn.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/refconn.hpp"
#include "core/common/net/upstream.hpp"
#include "testing/script_conn.hpp"

namespace core::common::net {
namespace {

using testing_support::ScriptConn;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A stream that owes its handshake until its first write.
class EarlyScript final : public Conn, public EarlyConn {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(errors::ErrEOF); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    sent_ = true;
    co_return b.size();
  }
  Status Close() override { return {}; }
  Status CloseWrite() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(Deadline) override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  task::Executor GetExecutor() const override { return ex_; }
  ConnRoles Roles() noexcept override { return RolesOf(this); }
  bool NeedHandshake() const override { return !sent_; }

 private:
  bool sent_ = false;
  task::Executor ex_ = task::NewStrand();
};

TEST(NeedHandshake, LooksThroughLayersOfWrappers) {
  auto early = std::make_shared<EarlyScript>();
  ConnPtr outer = NewBufferedConn(NewRefConn(NewBufferedConn(early), nullptr));
  EXPECT_TRUE(NeedHandshake(outer));
  ASSERT_TRUE(task::RunSync(outer->Write(bytes("hi"))));
  EXPECT_FALSE(NeedHandshake(outer)) << "the handshake went out with the first write";

  ConnPtr plain = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{}));
  EXPECT_FALSE(NeedHandshake(plain));
  EXPECT_FALSE(NeedHandshake(nullptr));
}

TEST(RefConn, KeepsItsOwnerAliveAndForwards) {
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"data"});
  ConnPtr c = NewRefConn(script, std::move(owner));
  EXPECT_FALSE(watch.expired());
  std::vector<uint8_t> buf(8);
  auto n = task::RunSync(c->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  ASSERT_TRUE(task::RunSync(c->Write(bytes("back"))));
  EXPECT_EQ(script->Written(), "back");
  EXPECT_EQ(UpstreamOf(c), script);
  c.reset();
  EXPECT_TRUE(watch.expired()) << "the owner goes with the last wrapper";
}

// Datagrams in, datagrams out, and a local address chosen by the test.
class FakePacketConn final : public PacketConn {
 public:
  explicit FakePacketConn(Addr local) : local_(std::move(local)) {}
  Task<Result<std::pair<size_t, AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    if (in_.empty()) co_return Fail(errors::ErrEOF);
    auto [data, from] = in_.front();
    in_.pop_front();
    size_t n = std::min(buf.size(), data.size());
    std::copy_n(data.begin(), n, buf.begin());
    co_return std::pair{n, from};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    out.emplace_back(std::string(buf.begin(), buf.end()), to);
    co_return buf.size();
  }
  Status Close() override { return {}; }
  Addr LocalAddr() const override { return local_; }
  Status SetDeadline(Deadline) override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  task::Executor GetExecutor() const override { return ex_; }

  std::deque<std::pair<std::string, AddrPort>> in_;
  std::vector<std::pair<std::string, AddrPort>> out;

 private:
  Addr local_;
  task::Executor ex_ = task::NewStrand();
};

TEST(BindPacketConn, StreamOfDatagramsTowardsOnePeer) {
  const AddrPort peer{boost::asio::ip::make_address("127.0.0.1"), 5353};
  const AddrPort other{boost::asio::ip::make_address("10.0.0.9"), 9};
  auto pc = std::make_shared<FakePacketConn>(Addr{});
  pc->in_.emplace_back("from elsewhere", other);
  auto c = NewBindPacketConn(pc, peer);

  EXPECT_EQ(c->LocalAddr(), (Addr{"udp", AddrPort{IPv4::any(), 0}, ""})) << "no local address: 0.0.0.0:0";
  EXPECT_EQ(c->RemoteAddr(), (Addr{"udp", peer, ""}));
  std::vector<uint8_t> buf(64);
  auto n = task::RunSync(c->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "from elsewhere") << "the sender is dropped";
  ASSERT_TRUE(task::RunSync(c->Write(bytes("query"))));
  ASSERT_EQ(pc->out.size(), 1u);
  EXPECT_EQ(pc->out[0], (std::pair<std::string, AddrPort>{"query", peer}));
  EXPECT_FALSE(c->CloseWrite());

  const Addr bound{"udp", AddrPort{boost::asio::ip::make_address("127.0.0.1"), 4000}, ""};
  EXPECT_EQ(NewBindPacketConn(std::make_shared<FakePacketConn>(bound), peer)->LocalAddr(), bound);
}

TEST(BindPacketConn, APeerOnlyStreamSkipsDatagramsFromOthers) {
  // The answer of a UDP dial comes from the peer alone: a stray or forged datagram that queued
  // first is skipped, whatever its address family spelling.
  const AddrPort peer{boost::asio::ip::make_address("127.0.0.1"), 53};
  auto pc = std::make_shared<FakePacketConn>(Addr{});
  pc->in_.emplace_back("forged", AddrPort{boost::asio::ip::make_address("127.0.0.2"), 53});
  pc->in_.emplace_back("other port", AddrPort{boost::asio::ip::make_address("127.0.0.1"), 54});
  pc->in_.emplace_back("answer", AddrPort{boost::asio::ip::make_address("::ffff:127.0.0.1"), 53});
  auto c = NewBindPacketConn(pc, peer, Senders::PeerOnly);
  std::vector<uint8_t> buf(64);
  auto n = task::RunSync(c->Read(buf));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "answer");
}

}  // namespace
}  // namespace core::common::net

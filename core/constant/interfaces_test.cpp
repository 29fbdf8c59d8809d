// The interfaces are implementable as declared, and the contracts their callers rely on hold
// for minimal implementations.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/common/task/runtime.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/context.hpp"
#include "core/constant/ebpf.hpp"
#include "core/constant/listener.hpp"
#include "core/constant/provider/interface.hpp"
#include "core/constant/rule.hpp"
#include "core/constant/sniffer/sniffer.hpp"
#include "core/constant/udp.hpp"

namespace core::constant {
namespace {

// A leaf adapter, or a group over members when it has any.
class FakeProxy : public Proxy {
 public:
  FakeProxy(std::string name, std::vector<ProxyPtr> members = {})
      : name_(std::move(name)), members_(std::move(members)) {}

  std::string Addr() const override { return {}; }
  // co_return makes this a coroutine, so the failure reaches the caller as the awaited Result. The
  // other connection methods are stubs of the same kind, as these tests do not dial.
  Task<Result<ConnPtr>> DialContext(Context, MetadataPtr, DialOptions) override { co_return Fail("no support"); }
  Task<Result<ConnPtr>> DialContextWithDialer(Context, DialerPtr, MetadataPtr) override {
    co_return Fail("no support");
  }
  Task<Result<PacketConnPtr>> ListenPacketContext(Context, MetadataPtr, DialOptions) override {
    co_return Fail("no support");
  }
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context, DialerPtr, MetadataPtr) override {
    co_return Fail("no support");
  }
  // Inside the class, Type() calls the method below rather than naming the enumeration, so the
  // object reports "Direct" for a leaf and "Selector" for a group.
  boost::json::object MarshalJSON() const override { return {{"type", Type().String()}}; }
  std::string Name() const override { return name_; }
  Task<Result<net::ConnPtr>> StreamConn(net::ConnPtr, MetadataPtr) override { co_return Fail("no support"); }
  bool SupportTFO() const override { return false; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  bool SupportWithDialer() const override { return false; }
  bool SupportXUDP() const override { return false; }
  AdapterType Type() const override { return members_.empty() ? AdapterType::Direct : AdapterType::Selector; }
  // touched_ latches: once a call passes touch as true, later calls with false do not clear it. A
  // group picks its first member, and a null result tells the caller that it has reached a leaf.
  ProxyPtr Unwrap(const Metadata&, bool touch) override {
    touched_ = touched_ || touch;
    return members_.empty() ? nullptr : members_.front();
  }

  bool Alive() const override { return true; }
  // The return type needs its namespace because the method of the same name hides the DelayHistory
  // type inside this class.
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  Task<Result<ConnPtr>> Dial(MetadataPtr) override { co_return Fail("no support"); }
  Task<Result<PacketConnPtr>> DialUDP(MetadataPtr) override { co_return Fail("no support"); }
  uint16_t LastDelay() const override { return 0; }
  Task<Result<uint16_t>> URLTest(Context, std::string) override { co_return uint16_t{1}; }

  bool touched_ = false;

 private:
  std::string name_;
  std::vector<ProxyPtr> members_;
};

TEST(Interfaces, UnwrapEndsAtALeafAdapter) {
  auto leaf = std::make_shared<FakeProxy>("leaf");
  auto inner = std::make_shared<FakeProxy>("inner", std::vector<ProxyPtr>{leaf});
  auto outer = std::make_shared<FakeProxy>("outer", std::vector<ProxyPtr>{inner});
  Metadata m;
  EXPECT_EQ(leaf->Unwrap(m, true), nullptr) << "a plain adapter unwraps to nothing";

  // How callers reach the adapter that will make the connection.
  ProxyPtr p = outer;
  Chain chain{p->Name()};
  // The loop goes from outer to inner to leaf, then stops when leaf returns null, leaving p on the
  // last adapter that was not null. A group that contained itself would never end this walk.
  while (auto next = p->Unwrap(m, true)) {
    p = next;
    // Names go in at the front, so the chain ends as leaf, inner, outer. Its text shows just the
    // two ends, "outer[leaf]", and leaves out inner.
    chain.insert(chain.begin(), p->Name());
  }
  EXPECT_EQ(p, leaf);
  EXPECT_EQ(chain.String(), "outer[leaf]");
  EXPECT_TRUE(outer->touched_ && inner->touched_);
  EXPECT_EQ(boost::json::serialize(outer->MarshalJSON()), R"({"type":"Selector"})");
}

// A session table reduced to its locks, as the UDP path of the tunnel uses them.
class FakeNatTable : public NatTable {
 public:
  bool AddLocalConn(const std::string&, const std::string&, net::PacketConnPtr) override { return false; }
  // Removes the table's reference only; a task still holding the lock keeps the event alive
  // through its own pointer.
  void Delete(const std::string& key) override { locks_.erase(key); }
  void DeleteLocalConnMap(const std::string&, const std::string&) override {}
  PacketConnPtr Get(const std::string&) override { return nullptr; }
  net::PacketConnPtr GetLocalConn(const std::string&, const std::string&) override { return nullptr; }
  std::pair<NatLock, bool> GetOrCreateLock(const std::string& key) override {
    // try_emplace does one lookup for both cases and leaves an existing entry alone. The event is
    // allocated only when the key is new, replacing the null placeholder before anyone can see it.
    auto [it, created] = locks_.try_emplace(key, nullptr);
    if (created) it->second = std::make_shared<common::task::Event>();
    // The flag means "already existed", the opposite of created: the first caller for a key gets
    // false and so knows that the setup work is its own, while later callers get true and wait.
    return {it->second, !created};
  }
  std::pair<NatLock, bool> GetOrCreateLockForLocalConn(const std::string&, const std::string&) override {
    return {nullptr, false};
  }
  void RangeLocalConn(const std::string&,
                      const std::function<bool(const std::string&, const net::PacketConnPtr&)>&) override {}
  void Set(const std::string&, PacketConnPtr) override {}

 private:
  std::map<std::string, NatLock> locks_;
};

TEST(Interfaces, NatLockWakesWaitersThatComeLate) {
  FakeNatTable nat;
  auto [first, existed] = nat.GetOrCreateLock("k");
  EXPECT_FALSE(existed);
  auto [second, existedNow] = nat.GetOrCreateLock("k");
  EXPECT_TRUE(existedNow);
  EXPECT_EQ(first, second) << "one lock per key";
  EXPECT_NE(nat.GetOrCreateLock("other").first, first);

  // The creator finishes before the second packet's task gets to wait: it must not hang.
  first->Set();
  // The lock is passed as a parameter, not captured, because a coroutine copies its parameters
  // into its own frame, whereas captures stay in the lambda object and are lost if that object
  // goes first.
  auto waited = common::task::RunSync([](NatLock lock) -> Task<bool> {
    (void)co_await lock->Wait();
    co_return true;
  }(second));
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace core::constant

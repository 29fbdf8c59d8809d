/*
 * Checks which addresses the pool hands out, when it reuses them and what survives in a cache
 * file. The PoolTest cases run twice, over the memory store and over a cache file, and must give
 * the same results. The PersistentPool cases build pools one after another over the same file, and
 * some edit its entries directly between two pools. Since a pool saves its position when it is
 * destroyed, the order in which pools end and the file is edited matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/component/fakeip/pool.hpp"
#include "testing/testing.hpp"

namespace core::component::fakeip {
namespace {

// Throws on malformed text, so a typing error in a test shows up as an exception.
IP A(const char* text) { return boost::asio::ip::make_address(text); }

common::nnip::Prefix P(const char* ip, int bits) { return {A(ip), bits}; }

// One pool kind per run of the shared cases: in memory, or over a cache file.
class PoolTest : public ::testing::TestWithParam<bool> {
 protected:
  PoolPtr Make(common::nnip::Prefix prefix, int size = 1000) {
    Options o{.IPNet = prefix, .Size = size, .Persistence = GetParam()};
    if (GetParam()) o.CacheFile = file;
    auto p = Pool::New(o);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return p ? *p : nullptr;
  }
  // Declared before the file, so the cache file is released before its directory object is
  // destroyed.
  testing_support::TempDir dir;
  std::shared_ptr<profile::cachefile::CacheFile> file = profile::cachefile::CacheFile::Open(dir.Join("cache.db"));
};

TEST_P(PoolTest, HandsOutInOrderFromFirst) {
  auto p = Make(P("198.18.0.1", 16));
  EXPECT_EQ(p->Gateway(), A("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), A("198.18.255.255"));
  EXPECT_EQ(*p->IPNet().addr, A("198.18.0.1"));
  EXPECT_EQ(p->IPNet().bits, 16);
  // The first address is network + 4, which leaves the gateway at + 1 out of the handing out.
  EXPECT_EQ(p->Lookup("a.test"), A("198.18.0.4"));
  EXPECT_EQ(p->Lookup("b.test"), A("198.18.0.5"));
  EXPECT_EQ(p->Lookup("A.Test"), A("198.18.0.4"));
  EXPECT_EQ(p->LookBack(A("198.18.0.5")), "b.test");
  EXPECT_TRUE(p->Exist(A("198.18.0.4")));
  EXPECT_FALSE(p->Exist(A("198.18.0.6")));
  EXPECT_FALSE(p->LookBack(A("198.18.0.6")).has_value());
}

TEST_P(PoolTest, WrapsAroundInASmallRange) {
  // The mask of a /29 covers 8 addresses. Only .4, .5 and .6 are handed out, so the fourth name
  // wraps around to .4 and pushes out h1.
  auto p = Make(P("10.0.0.0", 29));
  EXPECT_EQ(p->Lookup("h1"), A("10.0.0.4"));
  EXPECT_EQ(p->Lookup("h2"), A("10.0.0.5"));
  EXPECT_EQ(p->Lookup("h3"), A("10.0.0.6"));
  EXPECT_EQ(p->Lookup("h4"), A("10.0.0.4"));
  EXPECT_EQ(p->LookBack(A("10.0.0.4")), "h4");
  // h1 lost .4 to h4 and counts as new. The position moves from .4 to .5, which in turn takes that
  // address from h2.
  EXPECT_EQ(p->Lookup("h1"), A("10.0.0.5"));
  EXPECT_EQ(p->LookBack(A("10.0.0.5")), "h1");
  EXPECT_EQ(p->Lookup("h2"), A("10.0.0.6"));  // h2 lost its address and gets the next one
}

TEST_P(PoolTest, FlushStartsAgain) {
  auto p = Make(P("10.0.0.0", 29));
  p->Lookup("h1");
  p->Lookup("h2");
  ASSERT_TRUE(p->FlushFakeIP().has_value());
  EXPECT_FALSE(p->LookBack(A("10.0.0.4")).has_value());
  // The flush also resets the position; otherwise h9 would get .6.
  EXPECT_EQ(p->Lookup("h9"), A("10.0.0.4"));
}

TEST_P(PoolTest, IPv6Range) {
  auto p = Make(P("fd00::", 120));
  EXPECT_EQ(p->Gateway(), A("fd00::1"));
  EXPECT_EQ(p->Broadcast(), A("fd00::ff"));
  EXPECT_EQ(p->Lookup("a.test"), A("fd00::4"));
  EXPECT_EQ(p->LookBack(A("fd00::4")), "a.test");
}

TEST_P(PoolTest, ManyTasksGetDistinctAddresses) {
  // Both the store size and the range are well above the 320 names used, so no mapping is evicted
  // and no address is reused.
  auto p = Make(P("198.18.0.0", 16), 10000);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<IP> seen;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const IP ip = p->Lookup("h" + std::to_string(t) + "-" + std::to_string(i));
        // Protects only the set; the pool does its own locking.
        std::lock_guard lock(mu);
        seen.insert(ip);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 40 names each. A smaller set would mean that two names had been given the same
  // address.
  EXPECT_EQ(seen.size(), 320u);
}

INSTANTIATE_TEST_SUITE_P(Stores, PoolTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CacheFile" : "Memory"; });

TEST(Pool, RejectsRangesWithoutRoom) {
  // The IPv4 prefixes from /30 to /32 put first beyond last, while 33, -1 and 129 are not valid
  // lengths. The IPv6 /127 has a single address above its network, so adding 4 would overflow. The
  // last entry has no address at all.
  for (auto prefix : {P("10.0.0.0", 30), P("10.0.0.0", 31), P("10.0.0.0", 32), P("10.0.0.0", 33), P("10.0.0.0", -1),
                      P("::", 129), P("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127), common::nnip::Prefix{}}) {
    auto p = Pool::New({.IPNet = prefix});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), "ipnet don't have valid ip");
  }
  EXPECT_TRUE(Pool::New({.IPNet = P("10.0.0.0", 29)}).has_value());
}

TEST(Pool, MemoryStoreKeepsTheMostRecentMappings) {
  auto p = *Pool::New({.IPNet = P("198.18.0.1", 16), .Size = 1000});
  // One name more than the store holds, so h0, the oldest, drops out and its address no longer
  // leads back to a name.
  for (int i = 0; i < 1001; ++i) p->Lookup("h" + std::to_string(i));
  EXPECT_FALSE(p->LookBack(A("198.18.0.4")).has_value());
  EXPECT_EQ(p->LookBack(A("198.18.0.5")), "h1");
  // The names h0 to h1000 used 1001 addresses. The next is 4 + 1001 = 1005, or 3 * 256 + 237.
  EXPECT_EQ(p->Lookup("h0"), A("198.18.3.237"));  // 198.18.0.4 + 1001
}

TEST(Pool, CloneFromCopiesMemoryMappings) {
  auto old = *Pool::New({.IPNet = P("198.18.0.1", 16)});
  old->Lookup("a.test");
  auto fresh = *Pool::New({.IPNet = P("198.18.0.1", 16)});
  // Brings over both directions, from address to name and from name to address, as the two checks
  // below show.
  fresh->CloneFrom(*old);
  EXPECT_EQ(fresh->LookBack(A("198.18.0.4")), "a.test");
  EXPECT_EQ(fresh->Lookup("a.test"), A("198.18.0.4"));
}

TEST(Pool, ShouldSkipped) {
  // Without a skip set no name is skipped, not even an empty one.
  auto none = *Pool::New({.IPNet = P("198.18.0.1", 16)});
  EXPECT_FALSE(none->ShouldSkipped("a.lan"));
  EXPECT_FALSE(none->ShouldSkipped(""));
  auto set = std::make_shared<HostSet>();
  // The "+." form covers the domain itself as well as the names below it.
  ASSERT_TRUE(set->Insert("+.lan", {}).has_value());
  set->Optimize();
  auto p = *Pool::New({.IPNet = P("198.18.0.1", 16), .Host = set});
  EXPECT_TRUE(p->ShouldSkipped("a.lan"));
  EXPECT_TRUE(p->ShouldSkipped("lan"));
  EXPECT_FALSE(p->ShouldSkipped("a.com"));
}

class PersistentPool : public ::testing::Test {
 protected:
  std::shared_ptr<profile::cachefile::CacheFile> Reopen() {
    // The old handle must go before the file is opened again, since a second handle on a held file
    // gets no store. Pools hold the file too, so they have to be destroyed before this call.
    file.reset();
    file = profile::cachefile::CacheFile::Open(dir.Join("cache.db"));
    EXPECT_TRUE(file->HasStore());
    return file;
  }
  PoolPtr Make(common::nnip::Prefix prefix = P("198.18.0.1", 16)) {
    auto p = Pool::New({.IPNet = prefix, .Persistence = true, .CacheFile = file});
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  testing_support::TempDir dir;
  std::shared_ptr<profile::cachefile::CacheFile> file = profile::cachefile::CacheFile::Open(dir.Join("cache.db"));
};

TEST_F(PersistentPool, MappingsAndPositionSurviveARestart) {
  {
    auto p = Make();
    EXPECT_EQ(p->Lookup("a.test"), A("198.18.0.4"));
    EXPECT_EQ(p->Lookup("b.test"), A("198.18.0.5"));
  }  // shutdown saves the position
  Reopen();
  auto p = Make();
  EXPECT_EQ(p->Lookup("a.test"), A("198.18.0.4"));
  EXPECT_EQ(p->LookBack(A("198.18.0.5")), "b.test");
  // The saved position was .5, so a new name continues at .6 instead of starting again at .4.
  EXPECT_EQ(p->Lookup("c.test"), A("198.18.0.6"));
}

TEST_F(PersistentPool, ReplacedPoolSavesItsPositionFirst) {
  auto old = Make();
  old->Lookup("a.test");
  auto next = Make();  // made while the old pool still runs, as on a configuration apply
  // Making the second pool caused the first to save .4 as its position, so the new name gets .5.
  // The mapping of a.test is found in the shared file.
  EXPECT_EQ(next->Lookup("b.test"), A("198.18.0.5"));
  EXPECT_EQ(next->Lookup("a.test"), A("198.18.0.4"));
  old.reset();  // the old pool no longer owns the saved position
  next.reset();
  // The second pool ended at .5 and saved that, so the third goes on with .6.
  EXPECT_EQ(Make()->Lookup("c.test"), A("198.18.0.6"));
}

TEST_F(PersistentPool, SavedPositionOutsideAChangedRangeFlushes) {
  {
    auto p = Make(P("198.18.0.1", 16));
    p->Lookup("a.test");
  }
  auto p = Make(P("10.10.0.0", 24));
  EXPECT_FALSE(p->LookBack(A("198.18.0.4")).has_value());
  EXPECT_FALSE(file->GetFakeip(HostKey("a.test")).has_value());
  EXPECT_EQ(p->Lookup("b.test"), A("10.10.0.4"));
}

TEST_F(PersistentPool, MappingsWithoutASavedPositionAreFlushed) {
  {
    auto p = Make();
    p->Lookup("a.test");
  }
  // Done after the pool has ended, as its destructor would write the position again. The mapping
  // of a.test stays behind and occupies the first address, which triggers the flush in the next
  // pool.
  ASSERT_TRUE(file->DelFakeipPair(OffsetKey, "").has_value());
  auto p = Make();
  EXPECT_FALSE(p->LookBack(A("198.18.0.4")).has_value());
  EXPECT_EQ(p->Lookup("b.test"), A("198.18.0.4"));
}

TEST_F(PersistentPool, RestoredPositionIsClampedToTheRange) {
  const auto gateway = Addr::From(A("198.18.0.1"));
  ASSERT_TRUE(file->PutFakeip(OffsetKey, gateway.Bytes()).has_value());
  // The saved .1 is raised to .3, one before first, so the next step gives .4. This temporary pool
  // ends with the statement and saves its position before the flush below.
  EXPECT_EQ(Make()->Lookup("a.test"), A("198.18.0.4"));

  ASSERT_TRUE(file->FlushFakeIP().has_value());
  ASSERT_TRUE(file->PutFakeip(OffsetKey, Addr::From(A("198.18.0.0")).Bytes()).has_value());
  EXPECT_EQ(Make()->Lookup("b.test"), A("198.18.0.4"));  // never the gateway

  ASSERT_TRUE(file->FlushFakeIP().has_value());
  ASSERT_TRUE(file->PutFakeip(OffsetKey, Addr::From(A("198.18.255.255")).Bytes()).has_value());
  auto p = Make();
  EXPECT_EQ(p->Lookup("c.test"), A("198.18.0.4"));  // never the broadcast address
  EXPECT_EQ(p->Lookup("d.test"), A("198.18.0.5"));
}

TEST_F(PersistentPool, CycleIsRestored) {
  {
    auto p = Make(P("10.0.0.0", 29));
    for (const char* h : {"h1", "h2", "h3", "h4"}) p->Lookup(h);  // wrapped: h4 took 10.0.0.4
  }
  EXPECT_TRUE(file->GetFakeip(CycleKey).has_value());
  auto p = Make(P("10.0.0.0", 29));
  // The position continues from .4. As the restored cycle flag is set, the old entry of h2 at .5
  // is removed before h5 takes it.
  EXPECT_EQ(p->Lookup("h5"), A("10.0.0.5"));
  // h2 is now a new name and moves on to .6, so h5 keeps its address.
  EXPECT_FALSE(p->Lookup("h2") == A("10.0.0.5"));
  EXPECT_EQ(p->LookBack(A("10.0.0.5")), "h5");
}

TEST_F(PersistentPool, HostNamesCannotStandForTheState) {
  auto p = Make();
  EXPECT_EQ(p->Lookup("key-offset-fake-ip"), A("198.18.0.4"));
  EXPECT_EQ(p->Lookup("key-cycle-fake-ip"), A("198.18.0.5"));
  p.reset();
  auto again = Make();
  // Continuing at .6 shows that the position was saved and read back intact, although both names
  // had been stored as hosts.
  EXPECT_EQ(again->Lookup("c.test"), A("198.18.0.6"));
  EXPECT_EQ(again->Lookup("key-offset-fake-ip"), A("198.18.0.4"));
}

TEST_F(PersistentPool, DamagedOrOrphanedForwardEntriesAreMisses) {
  auto p = Make();
  // Seven bytes do not form an address, so the lookup treats the entry as missing and hands out a
  // new one.
  ASSERT_TRUE(file->PutFakeip(HostKey("seven.test"), std::string(7, '\x01')).has_value());
  EXPECT_EQ(p->Lookup("seven.test"), A("198.18.0.4"));

  // A forward entry whose address no longer maps back to the host.
  EXPECT_EQ(p->Lookup("a.test"), A("198.18.0.5"));
  // Removes only the direction from address to name. The forward entry still says .5, but it is
  // not trusted without its counterpart, so a.test gets .6.
  ASSERT_TRUE(file->DelFakeipPair(AddrKey(Addr::From(A("198.18.0.5"))), "").has_value());
  EXPECT_EQ(p->Lookup("a.test"), A("198.18.0.6"));
  EXPECT_EQ(p->LookBack(A("198.18.0.6")), "a.test");

  // A value of 16 bytes or more under a host key reads as the IPv6 address of its first 16.
  auto v6 = *Pool::New({.IPNet = P("fd00::", 112), .Persistence = true, .CacheFile = file});
  const auto addr = Addr::From(A("fd00::9"));
  // These entries are written after the IPv6 pool exists, because making it flushed the file: the
  // saved IPv4 position does not belong to its range. Both directions are needed for a hit.
  ASSERT_TRUE(file->PutFakeip(HostKey("long.test"), addr.Bytes() + "tail").has_value());
  ASSERT_TRUE(file->PutFakeip(AddrKey(addr), "long.test").has_value());
  EXPECT_EQ(v6->Lookup("long.test"), A("fd00::9"));
}

TEST_F(PersistentPool, WithoutAStoreBehavesAsAnEmptyFile) {
  auto holder = file;
  // The file is already held, so this handle opens without a store behind it.
  auto locked = profile::cachefile::CacheFile::Open(dir.Join("cache.db"));  // held by `holder`
  ASSERT_FALSE(locked->HasStore());
  auto p = *Pool::New({.IPNet = P("198.18.0.1", 16), .Persistence = true, .CacheFile = locked});
  // The address comes from the position in memory alone. Nothing is recorded, and so looking back
  // finds no name.
  EXPECT_EQ(p->Lookup("a.test"), A("198.18.0.4"));
  EXPECT_FALSE(p->LookBack(A("198.18.0.4")).has_value());
}

}  // namespace
}  // namespace core::component::fakeip

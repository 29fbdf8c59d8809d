#include "core/dns/dhcp.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/task/runtime.hpp"
#include "core/component/dhcp/dhcp.hpp"
#include "core/component/dhcp/message.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::InNetns;
using testing_support::Sh;

// A stand-in for the DHCP exchange: answers after a delay with a list, or fails from a given
// call on.
struct FakeDiscovery {
  std::atomic<int> calls{0};
  std::vector<IP> servers;
  std::chrono::milliseconds delay{0};
  int failFrom = 0;  // 0: never
  Error failure = component::dhcp::ErrNotResponding;
};

Task<Result<std::vector<IP>>> fakeDiscover(std::shared_ptr<FakeDiscovery> d, Context ctx) {
  const int n = ++d->calls;
  if (d->delay.count() > 0) (void)co_await common::task::Sleep(ctx, d->delay);
  if (d->failFrom != 0 && n >= d->failFrom) co_return Fail(d->failure);
  co_return d->servers;
}

// Learned servers become fake clients that answer every A question with 10.1.1.1.
Tuning fakeServers() {
  Tuning t;
  t.Clients = [](const std::vector<NameServer>& servers, ResolverPtr) {
    std::vector<ClientPtr> out;
    for (const auto& s : servers) {
      EXPECT_EQ(s.Interface ? s.Interface->Load() : "", "lo") << "learned servers are bound to the interface";
      auto c = std::make_shared<testing_support::FakeDNSClient>(s.Addr);
      c->AnswerA({"10.1.1.1"}, 60);
      out.push_back(c);
    }
    return out;
  };
  return t;
}

ClientPtr withFake(std::shared_ptr<FakeDiscovery> d, DHCPTiming timing, std::string iface = "lo") {
  DHCPDiscoverFunc f = [d](Context ctx, std::string) { return fakeDiscover(d, std::move(ctx)); };
  return NewDHCPClient(std::move(iface), fakeServers(), timing, std::move(f));
}

std::string ask(const ClientPtr& c, const std::string& name = "a.test") {
  auto r = RunSync(c->Exchange(testing_support::Query(name, dnsclient::TypeA)));
  if (!r) return "error: " + r.error().Message();
  auto ips = MsgToIP(*r);
  return ips.empty() ? "none" : ips[0].to_string();
}

IP ip(const char* s) { return *common::net::ParseIP(s); }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The first query waits for the discovery; later ones use what it learned. Discovery repeats
// on its renewal schedule, not with each query or interface check.
TEST(DHCPClient, DiscoversOnceThenRenewsOnSchedule) {
  auto d = std::make_shared<FakeDiscovery>();
  d->servers = {ip("10.0.0.1"), ip("::ffff:10.0.0.2")};
  d->delay = 100ms;
  auto c = withFake(d, {.IfaceCheck = 10ms, .Renewal = 1h});
  EXPECT_EQ(c->Address(), "");
  EXPECT_EQ(ask(c), "10.1.1.1");
  EXPECT_EQ(c->Address(), "fake://10.0.0.1:53,fake://10.0.0.2:53");
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);  // past the interface check's interval
    EXPECT_EQ(ask(c), "10.1.1.1");
  }
  EXPECT_EQ(d->calls.load(), 1);

  auto renewing = std::make_shared<FakeDiscovery>();
  renewing->servers = {ip("10.0.0.3")};
  auto r = withFake(renewing, {.IfaceCheck = 10ms, .Renewal = 50ms});
  EXPECT_EQ(ask(r), "10.1.1.1");
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ask(r), "10.1.1.1");
  for (int i = 0; i < 100 && renewing->calls.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(renewing->calls.load(), 2);
}

// A renewal that fails leaves the servers that worked in use.
TEST(DHCPClient, FailedRenewalKeepsServers) {
  auto d = std::make_shared<FakeDiscovery>();
  d->servers = {ip("10.0.0.1")};
  d->failFrom = 2;
  auto c = withFake(d, {.IfaceCheck = 10ms, .Renewal = 30ms});
  EXPECT_EQ(ask(c), "10.1.1.1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ask(c), "10.1.1.1");  // starts the renewal, answered by the old servers
  for (int i = 0; i < 100 && d->calls.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ask(c), "10.1.1.1");
  EXPECT_EQ(c->Address(), "fake://10.0.0.1:53");
}

TEST(DHCPClient, FailuresReachTheExchange) {
  auto never = std::make_shared<FakeDiscovery>();
  never->failFrom = 1;
  auto empty = std::make_shared<FakeDiscovery>();
  auto slow = std::make_shared<FakeDiscovery>();
  slow->delay = 2s;
  slow->servers = {ip("10.0.0.1")};
  const DHCPTiming timing{.IfaceCheck = 1h, .Exchange = 100ms};
  const std::pair<ClientPtr, std::string> cases[] = {
      {withFake(never, timing, "nosuchif0"), "error: interface not found"},
      {withFake(never, timing), "error: DHCP not responding"},
      {withFake(empty, timing), "error: DNS option not found"},
      {withFake(slow, timing), "error: context deadline exceeded"},  // the query's own limit
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(ask(c), want);
    EXPECT_EQ(ask(c), want) << "the stored failure answers again";
  }
  EXPECT_EQ(never->calls.load(), 1) << "only the interface that exists was asked";
}

// The two ends of a veth pair in two namespaces: v0 is the client's interface, v1 (in peer)
// the DHCP server's.
void makeVethPair(const testing_support::InnerNetns& peer) {
  ASSERT_TRUE(peer.Ready());
  ASSERT_TRUE(Sh("ip link set lo up"));
  ASSERT_TRUE(Sh("ip link add v0 type veth peer name v1 netns " + peer.Pid()));
  ASSERT_TRUE(Sh("ip addr add 10.9.0.2/24 dev v0 && ip link set v0 up"));
  ASSERT_TRUE(Sh(peer.Run("ip link set lo up && ip addr add 10.9.0.1/24 dev v1 && ip link set v1 up")));
}

// dnsmasq as the network's DHCP server, announcing itself (option 6) as the DNS server.
TEST(DHCPNetns, DnsmasqAnnouncesTheServer) {
  if (!InNetns()) return testing_support::RerunInNetns();
  if (!testing_support::RequireProgram("dnsmasq", "dnsmasq")) return;
  testing_support::InnerNetns peer;
  makeVethPair(peer);
  testing_support::TempDir dir;
  const std::string log = dir.Join("dnsmasq.log");
  testing_support::Peer dnsmasq({"nsenter",
                                 "-t",
                                 peer.Pid(),
                                 "-n",
                                 "dnsmasq",
                                 "--no-daemon",
                                 "--no-resolv",
                                 "--no-hosts",
                                 "--bind-interfaces",
                                 "--interface=v1",
                                 "--except-interface=lo",
                                 "--port=53",
                                 "--address=/a.test/10.1.2.3",
                                 "--dhcp-range=10.9.0.100,10.9.0.200,1h",
                                 "--dhcp-option=6,10.9.0.1",
                                 "--no-ping",
                                 "--dhcp-leasefile=" + dir.Join("leases"),
                                 "--pid-file=",
                                 "--user=root",
                                 "--log-facility=" + log});
  // Ready once it says it serves the range.
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = readFile(log).find("DHCP, IP range") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ready && dnsmasq.Running()) << readFile(log);

  auto c = Transform({NameServer{.Net = "dhcp", .Addr = "v0"}}, nullptr).at(0);
  auto r = RunSync(c->Exchange(testing_support::Query("a.test", dnsclient::TypeA)));
  ASSERT_TRUE(r) << r.error().Message() << "\n" << readFile(log);
  ASSERT_EQ(MsgToIP(*r).size(), 1u);
  EXPECT_EQ(MsgToIP(*r)[0].to_string(), "10.1.2.3");
  EXPECT_EQ(c->Address(), "udp://10.9.0.1:53");
}

// A DHCP server of the test's own on v1: reads the DISCOVER and broadcasts the given answers,
// each built for the DISCOVER's transaction id.
class ScriptedDHCPServer {
 public:
  using Answer = std::function<std::vector<uint8_t>(uint32_t xid)>;
  ScriptedDHCPServer(const testing_support::InnerNetns& peer, std::vector<Answer> answers)
      : answers_(std::move(answers)) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, &peer, &bound] {
      // The socket is made in the peer's namespace, where v1 is.
      if (!peer.EnterThisThread()) return bound.set_value(false);
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "v1", 2);  // where the broadcast answers leave
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(67);
      bound.set_value(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
      serve();
    });
    EXPECT_TRUE(ready.get()) << "the scripted DHCP server could not bind port 67";
  }
  ~ScriptedDHCPServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  void serve() {
    uint8_t buf[1500];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    auto discover = component::dhcp::ParseMessage({buf, static_cast<size_t>(n)});
    if (!discover) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(68);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (const auto& answer : answers_) {
      auto wire = answer(discover->Xid);
      ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  std::thread thread_;
};

// A server answer of the given type and transaction id with these option bytes after option 53.
ScriptedDHCPServer::Answer answer(uint8_t type, int xidDelta, std::vector<uint8_t> options) {
  return [=](uint32_t xid) {
    const uint8_t hw[] = {2, 0, 0, 0, 0, 1};
    auto m = *component::dhcp::NewDiscover(xid + xidDelta, hw);
    m.resize(240);
    m[0] = component::dhcp::OpReply;
    m.insert(m.end(), {53, 1, type});
    m.insert(m.end(), options.begin(), options.end());
    m.push_back(255);
    return m;
  };
}

// Only an OFFER with the DISCOVER's own transaction id counts: a foreign OFFER and an ACK are
// passed over.
TEST(DHCPNetns, OnlyTheMatchingOfferCounts) {
  if (!InNetns()) return testing_support::RerunInNetns();
  testing_support::InnerNetns peer;
  makeVethPair(peer);
  using component::dhcp::MessageTypeAck;
  using component::dhcp::MessageTypeOffer;
  const struct {
    std::vector<ScriptedDHCPServer::Answer> answers;
    std::string want;
  } cases[] = {
      {{answer(MessageTypeOffer, 1, {6, 4, 10, 0, 0, 66}), answer(MessageTypeAck, 0, {6, 4, 10, 0, 0, 77}),
        answer(MessageTypeOffer, 0, {6, 8, 10, 9, 0, 1, 10, 9, 0, 3})},
       "10.9.0.1 10.9.0.3"},
      {{answer(MessageTypeOffer, 0, {3, 4, 10, 9, 0, 1})}, "error: DNS option not found"},
      {{}, "error: DHCP not responding"},
  };
  for (const auto& c : cases) {
    ScriptedDHCPServer server(peer, c.answers);
    auto got = RunSync([]() -> Task<Result<std::vector<IP>>> {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
      auto r = co_await component::dhcp::ResolveDNSFromDHCP(ctx, "v0");
      cancel();
      co_return r;
    }());
    std::string text;
    if (!got) {
      text = "error: " + got.error().Message();
    } else {
      for (const auto& a : *got) text += (text.empty() ? "" : " ") + a.to_string();
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace core::dns

// The stream contract (testing/conn_contract.hpp) for VLESS with the Vision flow: the adapter's
// stream over TLS to the Vision server double (testing/vision_server), which relays to a
// listener of this test; the far end of the pair is the connection that listener accepted.
// The first data decides how Vision goes on: plain bytes end framing at once, a TLS hello keeps
// the frames (with their padding) for the packets that follow.
#include <gtest/gtest.h>

#include "core/adapter/outbound/vless.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/uuid/uuid.hpp"
#include "testing/conn_contract.hpp"
#include "testing/held_conn.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/tls_server.hpp"
#include "testing/vision_server.hpp"

namespace core::adapter::outbound {
namespace {

using common::task::RunSync;
using testing_support::ConnCase;
using testing_support::ConnContract;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const bool linked = testing_support::LinkConnContract();
constexpr const char* kUUID = "6f1c8e1a-3b1e-4c55-9f0e-6a2d9f7f2c10";

struct Servers {
  testing_support::TempDir dir;
  std::unique_ptr<testing_support::VisionServer> vision;
  std::unique_ptr<net::TcpListener> target;
  ~Servers() {
    if (target) (void)target->Close();
  }
};

// A first write that looks like a 517-byte ClientHello.
Bytes fakeClientHello() {
  Bytes b{0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  b.resize(517, 0x33);
  return b;
}

// Plain first data: the server tells it from a frame by its first 16 bytes (a frame starts with
// the user id), so it takes at least that many before it relays anything.
Bytes plainFirstData() {
  const std::string line = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  return Bytes(line.begin(), line.end());
}

std::pair<net::ConnPtr, net::ConnPtr> visionPair(Bytes first) {
  auto s = std::make_shared<Servers>();
  auto cert = testing_support::MakeCertificate(s->dir, "127.0.0.1");
  EXPECT_TRUE(cert) << "the openssl tool (package openssl) made no certificate";
  s->vision = std::make_unique<testing_support::VisionServer>(*cert, common::uuid::FromString(kUUID)->bytes);
  auto l = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
  EXPECT_TRUE(l) << l.error().Message();
  s->target = std::move(*l);

  VlessOption o;
  o.Name = "vision";
  o.Server = "127.0.0.1";
  o.Port = s->vision->Port();
  o.UUID = kUUID;
  o.Flow = "xtls-rprx-vision";
  o.TLS = true;
  o.Fingerprint = cert->Fingerprint();
  auto adapter = NewVless(o);
  EXPECT_TRUE(adapter) << adapter.error().Message();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto c =
      RunSync((*adapter)->DialContext(ctx, testing_support::meta("", "127.0.0.1", s->target->LocalAddr().port), {}));
  EXPECT_TRUE(c) << c.error().Message();
  // The request goes out with the first data; the double then dials the target.
  auto w = RunSync((*c)->Write(first));
  EXPECT_TRUE(w) << w.error().Message();
  auto accepted = RunSync(s->target->Accept());
  EXPECT_TRUE(accepted) << accepted.error().Message();
  Bytes got(first.size());
  auto r = RunSync(net::ReadFull(**accepted, got));
  EXPECT_TRUE(r && got == first);
  cancel();
  return {testing_support::Holding(*c, s), testing_support::Holding(*accepted, s)};
}

INSTANTIATE_TEST_SUITE_P(Vision, ConnContract,
                         ::testing::Values(ConnCase{"PlainFirstData", [] { return visionPair(plainFirstData()); }},
                                           ConnCase{"AfterAClientHello", [] { return visionPair(fakeClientHello()); }}),
                         testing_support::CaseName);

}  // namespace
}  // namespace core::adapter::outbound

#include "core/listener/tuic/server.hpp"

#include <openssl/pem.h>

#include "core/common/crypto/blake3.hpp"
#include "core/common/net/cert.hpp"
#include "core/common/net/tcp.hpp"
#include "core/listener/shadowsocks/shadowsocks.hpp"
#include "core/transport/tuic/server.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::listener::tuic {

namespace net = common::net;
namespace tt = ::core::transport::tuic;
using common::task::Spawn;
using common::task::Task;

namespace {

// The authentication time-out of a record that names none (that of a `listeners` entry).
constexpr int64_t kDefaultAuthTimeoutMs = 1000;

// The certificate and key as PEM texts, the form the QUIC server takes.
Result<std::pair<std::string, std::string>> toPEM(const net::TlsCertificate& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return Fail("tuic: certificate buffer");
  auto take = [&] {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    std::string out(data, static_cast<size_t>(n));
    (void)BIO_reset(bio.get());
    return out;
  };
  for (const auto& x : cert.Chain()) {
    if (PEM_write_bio_X509(bio.get(), x.get()) != 1) return Fail("tuic: certificate to PEM");
  }
  std::string chain = take();
  if (PEM_write_bio_PrivateKey(bio.get(), cert.PrivateKey(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("tuic: private key to PEM");
  return std::pair{std::move(chain), take()};
}

class Inbound final : public Listener {
 public:
  explicit Inbound(config::TuicServer cfg) : cfg_(std::move(cfg)) {}
  ~Inbound() override { (void)Close(); }

  std::vector<net::AddrPort> UDPAddrs() const override { return addrs_; }
  config::TuicServer Config() const override { return cfg_; }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    Status last;
    for (const auto& s : servers_) {
      if (auto st = s->Close(); !st) last = st;
    }
    return last;
  }

  std::atomic<bool> closed_{false};
  config::TuicServer cfg_;
  std::vector<net::AddrPort> addrs_;
  std::vector<std::shared_ptr<tt::Server>> servers_;
};

Task<void> serve(std::shared_ptr<tt::Server> s) { (void)co_await s->Serve(); }

// A full queue makes the connection wait for room, not the server.
Task<void> enqueue(constant::TCPQueue q, constant::ConnContextPtr c) { (void)co_await q->Send(std::move(c)); }

}  // namespace

std::vector<tt::Token> HashTokens(const std::vector<std::string>& texts) {
  std::vector<tt::Token> out;
  for (const auto& t : texts) {
    out.push_back(common::crypto::Blake3::Sum256({reinterpret_cast<const uint8_t*>(t.data()), t.size()}));
  }
  return out;
}

Result<ListenerPtr> NewListener(constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                adapter::inbound::Additions additions, const config::TuicServer& record) {
  // Without both a certificate and its key the server makes itself a self-signed pair.
  const bool both = !record.Certificate.empty() && !record.PrivateKey.empty();
  auto cert = both ? net::ParseCert(record.Certificate, record.PrivateKey) : net::ParseCert("", "");
  if (!cert) return Fail(cert.error());
  auto pem = toPEM(*cert);
  if (!pem) return Fail(pem.error());

  tt::ServerOption opt;
  auto& q = opt.QuicConfig;
  q.CertificatePEM = std::move(pem->first);
  q.KeyPEM = std::move(pem->second);
  q.NextProtos = record.ALPN.empty() ? std::vector<std::string>{"h3"} : record.ALPN;
  if (record.MaxIdleTime > 0) q.MaxIdleTimeout = std::chrono::milliseconds(record.MaxIdleTime);
  q.EnableDatagrams = true;
  q.Allow0RTT = true;  // with the transport's anti-replay: a replayed ClientHello gets a full handshake
  q.EarlyAccept = true;
  q.Transport.MaxIncomingStreams = (int64_t{1} << 32) - 1;
  q.Transport.MaxIncomingUniStreams = (int64_t{1} << 32) - 1;
  q.Transport.InitialStreamReceiveWindow = 1572864;
  q.Transport.MaxStreamReceiveWindow = 15728640;
  q.Transport.InitialConnectionReceiveWindow = 6710886;
  q.Transport.MaxConnectionReceiveWindow = 67108864;
  opt.Tokens = HashTokens(record.Token);
  opt.CongestionController = record.CongestionController;
  // A profile that leaves the time-out out would otherwise close every connection at once.
  opt.AuthenticationTimeout = std::chrono::milliseconds(record.AuthenticationTimeout > 0 ? record.AuthenticationTimeout
                                                                                         : kDefaultAuthTimeoutMs);
  if (record.MaxUdpRelayPacketSize > 0) opt.MaxUdpRelayPacketSize = static_cast<size_t>(record.MaxUdpRelayPacketSize);
  opt.HandleTcpFn = [tcpIn, additions](net::ConnPtr conn, transport::socks5::Addr target) -> Status {
    auto c = adapter::inbound::NewSocket(target, std::move(conn), constant::Type::TUIC, additions);
    if (!tcpIn->TrySend(c)) Spawn(enqueue(tcpIn, std::move(c)), "tuic enqueue");
    return {};
  };
  opt.HandleUdpFn = [udpIn, additions](transport::socks5::Addr target,
                                       std::shared_ptr<constant::UDPPacket> packet) -> Status {
    std::optional<net::AddrPort> client;
    if (auto* c = dynamic_cast<const tt::UDPPacketClientAddr*>(packet.get())) client = c->ClientAddr();
    auto p = adapter::inbound::NewPacket(target, std::move(packet), constant::Type::TUIC, additions);
    // The association's name keeps its flow apart; the source is still the client's address.
    if (client) {
      p->Metadata()->SrcIP = client->addr;
      p->Metadata()->SrcPort = std::to_string(client->port);
    }
    if (!udpIn->TrySend(p)) p->Drop();
    return {};
  };

  auto addrs = shadowsocks::listenAddrs(record.Listen);
  if (!addrs) return Fail(addrs.error());
  // The listener owns every server as soon as it runs, so a failure part-way closes them all.
  auto l = std::make_shared<Inbound>(record);
  for (const auto& a : *addrs) {
    auto pc = net::ListenUdp(a);
    if (!pc) return Fail(pc.error());
    auto local = (*pc)->LocalAddr();
    auto s = tt::Server::New(opt, *pc);
    if (!s) {
      (void)(*pc)->Close();
      return Fail(s.error());
    }
    l->servers_.push_back(*s);
    l->addrs_.push_back(local.ip ? *local.ip : a);
    Spawn(serve(*s), "tuic server");
  }
  return ListenerPtr(l);
}

}  // namespace core::listener::tuic

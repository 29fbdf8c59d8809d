/*
 * Builds a ShadowsocksR outbound from its options and layers it over stream and datagram
 * connections. NewShadowSocksR picks cipher, obfs and protocol in that order, because the later
 * two need the key and IV size taken from the cipher, and the protocol also needs a value returned
 * with the obfs. Outgoing stream data passes through protocol, cipher and obfs before it reaches
 * the server connection. Datagrams gain a destination address, then pass through protocol and
 * cipher; obfs takes no part there.
 */
#include "core/adapter/outbound/shadowsocksr.hpp"

#include <cstring>

#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::adapter::outbound {

namespace sscore = transport::shadowsocks::core;
namespace socks5 = transport::socks5;

namespace {

// Datagrams to the server: the destination as a SOCKS address, then the payload. Replies must
// name an IP source.
class ssPacketConn final : public net::PacketConnWrapper {
 public:
  ssPacketConn(net::PacketConnPtr pc, net::AddrPort rAddr) : PacketConnWrapper(std::move(pc)), rAddr_(rAddr) {}

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    // Every datagram goes to rAddr_, the server, so the real destination has to travel inside it,
    // ahead of the payload.
    auto addr = socks5::ParseAddrToSocksAddr(to);
    std::vector<uint8_t> out(addr.Bytes().begin(), addr.Bytes().end());
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await pc_->WriteTo(out, rAddr_);
    if (!w) co_return Fail(w.error());
    // Reports the payload length, not the longer count that was sent with the address, so the
    // caller sees its own buffer as fully written.
    co_return buf.size();
  }

  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    auto addr = socks5::SplitAddr(buf.first(r->first));
    // A domain name is refused because the result is a net::AddrPort, which carries an IP address.
    if (!addr || addr->Type() == socks5::AtypDomainName) co_return Fail("parse addr error");
    auto from = addr->UDPAddr();
    if (!from) co_return Fail("parse addr error");
    size_t n = r->first - addr->size();
    // Slides the payload over the address within the caller's buffer; the ranges can overlap,
    // hence memmove. With an IPv4 source the address takes 1 + 4 + 2 = 7 bytes, so a 107-byte
    // datagram returns n = 100.
    std::memmove(buf.data(), buf.data() + addr->size(), n);
    co_return std::pair{n, *from};
  }

 private:
  net::AddrPort rAddr_;
};

}  // namespace

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  // "none" is only an alias: lookup and the branch below work with "dummy", and the comparison is
  // case-sensitive.
  std::string cipherName = option.Cipher == "none" ? "dummy" : option.Cipher;
  auto base =
      serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::ShadowsocksR, option.UDP);
  const std::string addr = base.Addr;
  auto cipher = sscore::PickCipher(cipherName, {}, option.Password);
  if (!cipher) return Fail(Errorf("ssr %s initialize error: %w", addr, cipher.error()));
  std::vector<uint8_t> key;
  size_t ivSize = 0;
  if (cipherName == "dummy") {
    // The dummy cipher offers no StreamCipher to take a key from, yet obfs and protocol still want
    // one, so 16 bytes are derived from the password and ivSize stays 0.
    key = sscore::Kdf(option.Password, 16);
  } else {
    // PickCipher also accepts ciphers that are not stream ciphers, such as aes-256-gcm; the failed
    // cast turns those away here.
    auto* stream = dynamic_cast<const sscore::StreamCipher*>(cipher->get());
    if (stream == nullptr) return Fail(Errorf("%s is not none or a supported stream cipher in ssr", cipherName));
    key = stream->Key;
    ivSize = stream->IVSize();
  }
  transport::ssr::obfs::Base obfsBase{option.Server, option.Port, key, ivSize, option.ObfsParam};
  auto obfs = transport::ssr::obfs::PickObfs(option.Obfs, obfsBase);
  if (!obfs) return Fail(Errorf("ssr %s initialize obfs error: %w", addr, obfs.error()));
  transport::ssr::protocol::Base protocolBase{key, obfs->second, option.ProtocolParam};
  auto protocol = transport::ssr::protocol::PickProtocol(option.Protocol, std::move(protocolBase));
  if (!protocol) return Fail(Errorf("ssr %s initialize protocol error: %w", addr, protocol.error()));
  return std::make_shared<ShadowSocksR>(std::move(base), std::move(*cipher), std::move(obfs->first),
                                        std::move(*protocol));
}

Task<Result<net::ConnPtr>> ShadowSocksR::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  (void)ctx;
  auto conn = cipher_->StreamConn(obfs_->StreamConn(std::move(c)));
  std::vector<uint8_t> iv;
  // The write IV must be known before the protocol layer is built, since protocol_->StreamConn
  // takes it as an argument. If the connection matches neither type tested here, iv stays empty.
  if (auto* s = dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(conn.get())) {
    auto w = s->ObtainWriteIV();
    if (!w) co_return Fail(w.error());
    iv.assign(w->begin(), w->end());
  } else if (dynamic_cast<transport::shadowsocks::shadowaead::Conn*>(conn.get()) != nullptr) {
    co_return Fail("invalid connection type");
  }
  conn = protocol_->StreamConn(std::move(conn), iv);
  // The target address is the first data written through the finished stack, so it passes through
  // the protocol, cipher and obfs layers like the payload that follows.
  auto target = serializesSocksAddr(*metadata);
  if (!target) co_return Fail(target.error());
  auto w = co_await conn->Write(*target);
  if (!w) co_return Fail(w.error());
  co_return conn;
}

Task<Result<PacketConnPtr>> ShadowSocksR::ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                              constant::DialOptions opts) {
  co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<PacketConnPtr>> ShadowSocksR::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  (void)metadata;
  auto server = co_await resolveUDPAddrWithPrefer(ctx, "udp", Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto pc = co_await dialer->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  // The cipher wraps the socket and the protocol wraps the cipher, so a reply is decrypted first,
  // then stripped of protocol framing, and ssPacketConn reads the address last.
  auto framed = protocol_->PacketConn(cipher_->PacketConn(*pc));
  co_return newPacketConn(std::make_shared<ssPacketConn>(std::move(framed), *server), *this);
}

}  // namespace core::adapter::outbound

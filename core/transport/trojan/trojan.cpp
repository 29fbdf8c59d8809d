/*
 * Builds a Trojan client's side of a connection in layers. A caller first wraps its open stream in
 * TLS, alone or under WebSocket, then sends one header that carries the password digest and names
 * the destination. After a TCP command raw bytes follow; after a UDP command PacketConn turns each
 * datagram into a frame of address, length, CR LF and payload. WritePacket and ReadPacket do that
 * framing, and the reader's progress lives in a FrameReader that the caller keeps.
 */
#include "core/transport/trojan/trojan.hpp"

#include <array>

#include <openssl/evp.h>

#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"
#include "core/component/tls/conn.hpp"
#include "core/component/tls/handshake.hpp"
#include "core/transport/vmess/websocket.hpp"

namespace core::transport::trojan {

namespace tls = component::tls;
namespace vmess = transport::vmess;

namespace {

constexpr uint8_t crlf[] = {'\r', '\n'};

// The TLS settings every Trojan layer starts from: the ALPN list (or the defaults), the server
// name and either the pin alone or verification against the trusted pool.
Result<tls::ConfigPtr> tlsConfig(const Option& o, std::vector<std::string> defaultALPN) {
  return tls::NewClientConfig(o.ServerName, o.SkipCertVerify, o.Fingerprint, o.ALPN.empty() ? defaultALPN : o.ALPN);
}

bool isXTLSFlow(const std::string& flow) { return flow == XRO || flow == XRD || flow == XRS; }

}  // namespace

std::string hexSha224(std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  // EVP_Digest sets n to the digest's real size, 28 bytes for SHA-224, so the loop yields 56
  // digits although md has room for longer digests.
  EVP_Digest(password.data(), password.size(), md.data(), &n, EVP_sha224(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // The high half goes first: byte 0x2a becomes "2a".
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0x0f]);
  }
  return out;
}

// Members are initialised in declaration order, so option_ must stay declared before hexPassword_.
// The digest is read from option_ because the parameter has already been moved from.
Trojan::Trojan(Option option) : option_(std::move(option)), hexPassword_(hexSha224(option_.Password)) {
  // The splice flow is run and announced as the direct flow in every respect.
  if (option_.Flow == XRS) option_.Flow = XRD;
}

TrojanPtr New(Option option) { return std::make_shared<Trojan>(std::move(option)); }

std::string Trojan::Flow() const { return option_.Flow; }

Task<Result<net::ConnPtr>> Trojan::StreamConn(Context ctx, net::ConnPtr c) const {
  // Refused before the handshake starts, so nothing is written to c.
  if (isXTLSFlow(option_.Flow)) {
    co_return Fail(Errorf("flow %s needs an XTLS layer, which this core does not have", option_.Flow));
  }
  auto cfg = tlsConfig(option_, {"h2", "http/1.1"});
  if (!cfg) co_return Fail(cfg.error());
  auto t = co_await tls::HandshakeClient(ctx, std::move(c), **cfg, option_.ClientFingerprint);
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(std::move(*t));
}

Task<Result<net::ConnPtr>> Trojan::StreamWebsocketConn(Context, net::ConnPtr c, const WebsocketOption& ws) const {
  // The default offers HTTP/1.1 alone because the WebSocket upgrade is an HTTP/1.1 request; with
  // h2 in the list the server could select HTTP/2. A configured ALPN list still replaces this
  // default.
  auto cfg = tlsConfig(option_, {"http/1.1"});
  if (!cfg) co_return Fail(cfg.error());
  vmess::WebsocketConfig w{
      .Host = ws.Host,
      .Port = ws.Port,
      .Path = ws.Path,
      .Headers = ws.Headers,
      .TLS = true,
      .TLSConfig = **cfg,
      .ClientFingerprint = option_.ClientFingerprint,
  };
  co_return co_await vmess::StreamWebsocketConn(std::move(c), w);
}

Result<net::ConnPtr> Trojan::PresetXTLSConn(net::ConnPtr c) const {
  // No XTLS connection exists here (StreamConn refuses the flows), so a flow always lands on
  // a connection of another kind.
  if (isXTLSFlow(option_.Flow)) {
    return Fail(Errorf("failed to use %s, maybe \"security\" is not \"xtls\"", option_.Flow));
  }
  return c;
}

std::vector<uint8_t> Trojan::header(uint8_t command, socks5::AddrView addr) const {
  // Only TCP is remapped, so a UDP request keeps its command under a flow. XRS needs no branch
  // because the constructor has already turned it into XRD.
  if (command == CommandTCP) {
    if (option_.Flow == XRD)
      command = commandXRD;
    else if (option_.Flow == XRO)
      command = commandXRO;
  }
  std::vector<uint8_t> b;
  // Digest, CR LF, command, address, CR LF: with a 7-byte IPv4 address this is 56 + 2 + 1 + 7 + 2
  // = 68 bytes.
  b.reserve(hexPassword_.size() + 2 + 1 + addr.size() + 2);
  b.insert(b.end(), hexPassword_.begin(), hexPassword_.end());
  b.insert(b.end(), std::begin(crlf), std::end(crlf));
  b.push_back(command);
  b.insert(b.end(), addr.Bytes().begin(), addr.Bytes().end());
  b.insert(b.end(), std::begin(crlf), std::end(crlf));
  return b;
}

Task<Status> Trojan::WriteHeader(net::Conn& w, uint8_t command, socks5::AddrView addr) const {
  // The bytes are held in a local so that they outlive the suspended Write, which only sees a view
  // of them.
  auto b = header(command, addr);
  auto n = co_await w.Write(b);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

Task<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload) {
  // Checked before anything is written, so a refused datagram leaves the stream at a frame
  // boundary and the next one can still be sent.
  if (payload.size() > maxPayloadLength) {
    co_return Fail(
        Errorf("packet of %d bytes exceeds the trojan frame limit of %d bytes", payload.size(), maxPayloadLength));
  }
  // The 4 covers two length bytes and CR LF. A 1500-byte payload to an IPv4 address takes 7 + 4 +
  // 1500 = 1511 bytes.
  const size_t total = addr.size() + 4 + payload.size();
  auto buf = common::pool::Get(static_cast<int64_t>(total));
  uint8_t* p = buf.data();
  std::memcpy(p, addr.Bytes().data(), addr.size());
  p += addr.size();
  *p++ = static_cast<uint8_t>(payload.size() >> 8);
  *p++ = static_cast<uint8_t>(payload.size());
  *p++ = '\r';
  *p++ = '\n';
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  auto n = co_await w.Write(std::span<const uint8_t>(buf.data(), total));
  if (!n) co_return Fail(n.error());
  // Reports the datagram's size without the framing, as a packet write is expected to.
  co_return payload.size();
}

Task<Result<Packet>> ReadPacket(net::Conn& r, net::FrameReader& fr, std::span<uint8_t> buf) {
  // The head: address type, address, length, CR LF; each step goes on from what is in fr.
  // The stream's own failure (a deadline, a close) stays recognisable behind the codec's text.
  auto failed = [](const char* what, const Error& e) { return common::errors::WrapAs(Error(what), e); };
  auto a = co_await socks5::ReadAddrHead(r, fr);
  if (!a) co_return Fail(failed("read addr error", a.error()));
  const size_t addrLen = *a;
  auto src = socks5::AddrView(fr.Head().first(addrLen)).UDPAddr();
  if (!src) co_return Fail("parse addr error");
  // ReadHead takes the total head size wanted, not an increment, so the targets grow from addrLen
  // + 2 to addrLen + 4 and offsets into Head() stay counted from the address type.
  if (auto st = co_await fr.ReadHead(r, addrLen + 2); !st) co_return Fail(failed("read length error", st.error()));
  // The length is big-endian: 0x05 0xdc gives 1500.
  const size_t length = (size_t{fr.Head()[addrLen]} << 8) | fr.Head()[addrLen + 1];
  // A length of exactly 8192 passes; 9000 fails here, before its body is read.
  if (length > maxPayloadLength) co_return Fail("packet invalid");
  if (auto st = co_await fr.ReadHead(r, addrLen + 4); !st) co_return Fail(failed("read crlf error", st.error()));
  auto body = co_await fr.ReadBody(r, length, buf);
  if (!body) co_return Fail(failed("read packet error", body.error()));
  // A false body value means that the datagram did not fit. Dropped is needed beside N because an
  // empty datagram also has N of 0.
  co_return Packet{*src, *body ? length : 0, !*body};
}

Task<Result<std::pair<size_t, net::AddrPort>>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    auto p = co_await ReadPacket(*held_, frame_, buf);
    if (!p) co_return Fail(p.error());
    if (!p->Dropped) co_return std::pair{p->N, p->Source};
    // Larger than the caller's buffer: dropped whole, and the read goes on with the next one.
    oversized_.fetch_add(1, std::memory_order_relaxed);
  }
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  // addr must stay alive until the write ends, as WritePacket works on a view of it; awaiting here
  // rather than handing the task back ensures that.
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (addr.empty()) co_return Fail(Errorf("invalid destination %s", to.String()));
  co_return co_await WritePacket(*held_, addr, buf);
}

}  // namespace core::transport::trojan

/*
 * Serves the methods whose request is a plain address header, and picks the service for a method
 * name. A stream is framed by the cipher, its address read under the handshake deadline, then
 * passed to the handler; a bad one is drained and closed. A datagram is opened inside its own
 * buffer, split into address and payload, and handed on with a closure that sends replies. With an
 * AEAD cipher, streams, datagrams and replies share one salt filter, so a salt seen in one place
 * is refused in the others.
 */
#include "core/transport/shadowsocks/method/service.hpp"

#include <cstring>
#include <mutex>
#include <vector>
#include <random>

#include "core/common/format/format.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"

namespace core::transport::shadowsocks::method {

Task<Result<size_t>> servicePacket::WriteBack(std::span<const uint8_t> b, net::AddrPort addr) {
  if (addr.addr.is_unspecified() && addr.port == 0) co_return Fail("address is invalid");
  co_return co_await writeBack_(b, addr);
}

Task<void> RejectQuietly(net::ConnPtr conn) {
  thread_local std::minstd_rand rng(static_cast<unsigned>(std::random_device{}()));
  // The remainder is 0 to 19999, so the wait is 10000 to 29999 ms; a draw of 45000 leaves 5000 and
  // gives 15 seconds.
  auto hold = std::chrono::milliseconds(10000 + rng() % 20000);
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + hold);
  auto sink = common::pool::Get(4096);
  // The deadline is set once, before the loop, so a peer that keeps sending cannot extend the
  // wait. The loop ends when a read fails.
  for (;;) {
    auto n = co_await conn->Read(sink.Bytes());
    if (!n) break;
  }
  (void)conn->Close();
}

namespace {

// "none" and the AEAD ciphers: the request is an address header in the (decrypted) stream or
// datagram.
class classicService final : public Service {
 public:
  classicService(core::CipherPtr cipher, std::chrono::seconds handshakeTimeout, HandlerPtr handler)
      : cipher_(std::move(cipher)), handshakeTimeout_(handshakeTimeout), handler_(std::move(handler)) {
    // salts_ stays null for other ciphers, and its users test it before touching it.
    if (dynamic_cast<const core::AeadCipher*>(cipher_.get())) salts_ = std::make_shared<shadowaead::SaltFilter>();
  }

  Task<Status> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source) override {
    auto framed = cipher_->StreamConn(conn);
    // The filter has to be in place before ReadAddr pulls the first bytes, because the client's
    // salt leads the stream.
    if (auto aead = std::dynamic_pointer_cast<shadowaead::Conn>(framed); aead && salts_) aead->SetSaltFilter(salts_);
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + handshakeTimeout_);
    uint8_t buf[socks5::MaxAddrLen];
    auto addr = co_await socks5::ReadAddr(*framed, buf);
    if (!addr) {
      // Drains the raw conn, not framed: the bytes are thrown away, so nothing more needs
      // decrypting.
      co_await RejectQuietly(conn);
      co_return Fail(Wrap(addr.error(), "shadowsocks: read request"));
    }
    (void)conn->SetReadDeadline({});
    Addr dest(*addr);
    // The handshake deadline is cleared first, or it would cut off the handler's later reads. The
    // wait lasts until the handler's task ends, and the result is then success, as the handler
    // reports no status.
    co_await handler_->NewConnection(ctx, framed, std::move(source), dest);
    co_return Status{};
  }

  void NewPacket(net::PacketConnPtr sock, common::pool::Buffer buf, size_t n, net::AddrPort source) override {
    auto plain = unpack(buf.Bytes().first(n));
    if (!plain) return;
    auto addr = socks5::SplitAddr(*plain);
    if (!addr) return;
    Addr dest(*addr);
    // A view into buf, not a copy; buf therefore moves into the servicePacket together with it.
    auto payload = plain->subspan(addr->size());
    auto in = sock->LocalAddr();
    auto framed = framedFor(sock);
    std::shared_ptr<const shadowaead::Cipher> aead;
    if (auto* a = dynamic_cast<const core::AeadCipher*>(cipher_.get()); a && salts_) aead = a->Cipher_;
    // Captures shared owners and copies but not this, so a late reply does not depend on the
    // service. A null aead selects the framing wrapper.
    auto writeBack = [framed, sock, aead, salts = salts_, source](std::span<const uint8_t> b,
                                                                  net::AddrPort from) -> Task<Result<size_t>> {
      if (aead) return sealBackTo(sock, aead, salts, source, b, from);
      return writeBackTo(framed, source, b, from);
    };
    handler_->NewPacket(
        dest, std::make_shared<servicePacket>(std::move(buf), payload, source, std::move(in), std::move(writeBack)));
  }

 private:
  static Task<Result<size_t>> writeBackTo(net::PacketConnPtr framed, net::AddrPort client, std::span<const uint8_t> b,
                                          net::AddrPort from) {
    // The reply starts with the address it came from. An IPv4 address takes 7 bytes, so 100
    // payload bytes are written as 107, yet the caller is told 100.
    auto addr = socks5::ParseAddrToSocksAddr(from);
    if (addr.size() + b.size() > static_cast<size_t>(common::pool::kMaxSize) - 64) co_return Fail("short buffer");
    auto out = common::pool::Get(static_cast<int64_t>(addr.size() + b.size()));
    std::memcpy(out.data(), addr.Bytes().data(), addr.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(out.data() + addr.size(), b.data(), b.size());
    auto w = co_await framed->WriteTo(out.Bytes(), client);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // An AEAD reply sealed here, so that its salt joins the filter: the reply sent back to us as a
  // request is then refused.
  static Task<Result<size_t>> sealBackTo(net::PacketConnPtr sock, std::shared_ptr<const shadowaead::Cipher> aead,
                                         std::shared_ptr<shadowaead::SaltFilter> salts, net::AddrPort client,
                                         std::span<const uint8_t> b, net::AddrPort from) {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    // The layout is salt, sealed address and payload, tag. With a 16-byte salt and tag, an IPv4
    // source and 100 payload bytes, plain is 107 and the buffer 139.
    const size_t salt = aead->SaltSize();
    const size_t plain = addr.size() + b.size();
    if (salt + plain + common::crypto::kTagSize > static_cast<size_t>(common::pool::kMaxSize)) {
      co_return Fail("short buffer");
    }
    auto out = common::pool::Get(static_cast<int64_t>(salt + plain + common::crypto::kTagSize));
    // The plaintext is laid down where its ciphertext will stand, so Pack seals it without a
    // second buffer.
    std::memcpy(out.data() + salt, addr.Bytes().data(), addr.size());
    if (!b.empty()) std::memcpy(out.data() + salt + addr.size(), b.data(), b.size());
    auto n = shadowaead::Pack(out.Bytes(), std::span<const uint8_t>(out.data() + salt, plain), *aead);
    if (!n) co_return Fail(n.error());
    // Recorded before the send, so the salt is already known when an echo of this datagram could
    // arrive.
    salts->Add(out.Bytes().first(salt));
    // Goes through the raw socket, since the framing wrapper would encrypt the datagram a second
    // time.
    auto w = co_await sock->WriteTo(out.Bytes().first(*n), client);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // The plaintext of a datagram, opened where it lies.
  Result<std::span<uint8_t>> unpack(std::span<uint8_t> pkt) const {
    if (auto* a = dynamic_cast<const core::AeadCipher*>(cipher_.get())) {
      size_t salt = a->SaltSize();
      // The min keeps subspan in range when the datagram is shorter than a salt; Unpack then gets
      // an empty destination. The salt is checked after the tag has verified, so forged datagrams
      // add nothing to the filter.
      auto n = shadowaead::Unpack(pkt.subspan(std::min(salt, pkt.size())), pkt, *a->Cipher_);
      if (!n) return Fail(n.error());
      // Opened in place: the salt in front is still intact.
      if (salts_ && !salts_->CheckAndAdd(pkt.first(salt))) return Fail("repeat salt detected");
      return pkt.subspan(salt, *n);
    }
    // Stream ciphers put an IV where AEAD has its salt, and no repeat check is made for them.
    if (auto* s = dynamic_cast<const core::StreamCipher*>(cipher_.get())) {
      size_t iv = s->IVSize();
      auto n = shadowstream::Unpack(pkt.subspan(std::min(iv, pkt.size())), pkt, *s->Cipher_);
      if (!n) return Fail(n.error());
      return pkt.subspan(iv, *n);
    }
    // Neither cast matched, as with the pass-through cipher: the datagram already is plaintext.
    return pkt;
  }

  // The encrypting wrapper of a listening socket, made once per socket rather than per datagram.
  net::PacketConnPtr framedFor(const net::PacketConnPtr& sock) {
    // Search and insert share one lock, so two datagrams arriving together on a new socket cannot
    // create two wrappers.
    std::lock_guard l(mu_);
    for (const auto& [raw, framed] : framed_) {
      if (raw == sock) return framed;
    }
    auto framed = cipher_->PacketConn(sock);
    // The entry keeps the socket alive as long as the service, so a stored pointer cannot come to
    // match a different, later socket.
    framed_.emplace_back(sock, framed);
    return framed;
  }

  core::CipherPtr cipher_;
  std::chrono::seconds handshakeTimeout_;
  HandlerPtr handler_;
  std::shared_ptr<shadowaead::SaltFilter> salts_;  // AEAD methods only
  std::mutex mu_;
  std::vector<std::pair<net::PacketConnPtr, net::PacketConnPtr>> framed_;  // a handful: one per listen address
};

}  // namespace

ServicePtr NewCipherService(std::shared_ptr<const core_::Cipher> cipher, std::chrono::seconds handshakeTimeout,
                            HandlerPtr handler) {
  return std::make_shared<classicService>(std::move(cipher), handshakeTimeout, std::move(handler));
}

Result<ServicePtr> NewService(std::string_view method, std::string_view password, std::chrono::seconds udpTimeout,
                              std::chrono::seconds handshakeTimeout, HandlerPtr handler) {
  if (method == "none") {
    return std::make_shared<classicService>(std::make_shared<core::Dummy>(), handshakeTimeout, std::move(handler));
  }
  // Stream cipher names match none of the branches here and end in the unsupported method error.
  if (IsAEAD(method)) {
    auto c = core::PickCipher(method, {}, password);
    if (!c) return Fail(c.error());
    return std::make_shared<classicService>(std::move(*c), handshakeTimeout, std::move(handler));
  }
  if (Is2022(method)) return New2022Service(method, password, udpTimeout, handshakeTimeout, std::move(handler));
  return Fail(Errorf("shadowsocks: unsupported method %s", method));
}

}  // namespace core::transport::shadowsocks::method

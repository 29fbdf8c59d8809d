/*
 * Implements the methods whose framing is a cipher wrapper with an address in front of the data.
 * On a stream the destination goes out once, ahead of the first payload; on packets an address
 * heads each datagram and is stripped on receipt. NewMethod selects the cipher or hands 2022 names
 * on. The raw connection is wrapped by the cipher first, so the address passes through the cipher
 * too.
 */
#include <cstring>

#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"
#include "core/transport/shadowsocks/method/conns.hpp"
#include "core/transport/shadowsocks/method/ss2022.hpp"

namespace core::transport::shadowsocks::method {

Task<Result<size_t>> headerConn::Write(std::span<const uint8_t> buf) {
  if (!NeedHandshake()) {
    // Once the header is out, an empty write sends nothing. Before that it falls through and sends
    // the header alone, which SendHeader relies on.
    if (buf.empty()) co_return 0;
    co_return co_await conn_->Write(buf);
  }
  // Header and the head of the payload in one write, so that they share one chunk.
  auto out = common::pool::Get(common::pool::kMaxSize);
  auto hdr = dest_.Bytes();
  std::memcpy(out.data(), hdr.data(), hdr.size());
  size_t first = std::min(buf.size(), out.size() - hdr.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (first > 0) std::memcpy(out.data() + hdr.size(), buf.data(), first);
  auto w = co_await conn_->Write(out.Bytes().first(hdr.size() + first));
  if (!w) co_return Fail(w.error());
  // Set between the two writes: the flag stays unset if the header's write fails, and is already
  // set if writing the rest fails.
  sent_.store(true, std::memory_order_release);
  if (first < buf.size()) {
    auto rest = co_await conn_->Write(buf.subspan(first));
    if (!rest) co_return Fail(rest.error());
  }
  co_return buf.size();
}

Task<Status> headerConn::SendHeader() {
  auto w = co_await Write({});
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Result<std::pair<size_t, net::AddrPort>>> addrPacketConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    auto addr = socks5::SplitAddr(buf.first(r->first));
    if (!addr) co_return Fail("shadowsocks: bad address in packet");
    auto from = addr->UDPAddr();
    if (!from) co_return Fail("shadowsocks: bad address in packet");
    // With a 7-byte IPv4 address, a 107-byte datagram leaves n = 100. The two ranges can overlap,
    // hence memmove, and from is taken before the move overwrites the address.
    size_t n = r->first - addr->size();
    std::memmove(buf.data(), buf.data() + addr->size(), n);
    co_return std::pair{n, *from};
  }
}

Task<Result<size_t>> addrPacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (addr.size() + buf.size() > static_cast<size_t>(common::pool::kMaxSize)) co_return Fail("short buffer");
  auto out = common::pool::Get(static_cast<int64_t>(addr.size() + buf.size()));
  std::memcpy(out.data(), addr.Bytes().data(), addr.size());
  if (!buf.empty()) std::memcpy(out.data() + addr.size(), buf.data(), buf.size());
  // The datagram itself goes to server_; the address in to travels only inside it.
  auto w = co_await pc_->WriteTo(out.Bytes(), server_);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

namespace {

// none, the stream ciphers and the AEAD ciphers: the framing comes from the cipher table.
class classicMethod final : public Method {
 public:
  explicit classicMethod(core::CipherPtr cipher) : cipher_(std::move(cipher)) {}

  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, Addr dest) const override {
    auto conn = std::make_shared<headerConn>(cipher_->StreamConn(std::move(c)), dest);
    // Sending the header now lets a write error fail the dial. DialEarlyConn leaves it to the
    // first Write, where it can share a chunk with payload.
    auto st = co_await conn->SendHeader();
    if (!st) co_return Fail(st.error());
    co_return conn;
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, Addr dest) const override {
    return std::make_shared<headerConn>(cipher_->StreamConn(std::move(c)), dest);
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::AddrPort server) const override {
    return std::make_shared<addrPacketConn>(cipher_->PacketConn(std::move(pc)), server);
  }

 private:
  core::CipherPtr cipher_;
};

}  // namespace

Result<MethodPtr> NewMethod(std::string_view name, std::string_view password) {
  if (IsNone(name)) return std::make_shared<classicMethod>(std::make_shared<core::Dummy>());
  if (IsStream(name) || IsAEAD(name)) {
    // The empty key makes PickCipher derive one from the password.
    auto c = core::PickCipher(name, {}, password);
    if (!c) return Fail(c.error());
    return std::make_shared<classicMethod>(std::move(*c));
  }
  if (Is2022(name)) return New2022Method(name, password);
  return Fail(Errorf("shadowsocks: unsupported method %s", name));
}

}  // namespace core::transport::shadowsocks::method

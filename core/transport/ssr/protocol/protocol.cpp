/*
 * Runs framing plugins over streams and datagrams and holds the building blocks that framings can
 * share: the identity counter, the first-write split, the encrypted authentication block and the
 * random block. PickProtocol maps a name to a plugin. On a stream, Write passes one buffer through
 * Encode to the inner connection, while Read gathers raw bytes in undecoded_, lets Decode move
 * finished chunks to decoded_, and serves callers from there. Datagrams need no such buffers,
 * since each is encoded or decoded whole.
 */
#include "core/transport/ssr/protocol/protocol.hpp"

#include <chrono>
#include <cstring>
#include <map>

#include <openssl/evp.h>

#include "core/common/base64/base64.hpp"
#include "core/common/clock/clock.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"
#include "core/transport/ssr/protocol/auth.hpp"
#include "core/transport/ssr/protocol/chain.hpp"
#include "core/transport/ssr/tools/tools.hpp"

namespace core::transport::ssr::protocol {

namespace {

// Passes bytes through unframed and keeps no state. Decode must still empty undecoded, because
// Conn appends the next read to it and leftovers would be delivered twice.
class origin final : public Protocol {
 public:
  Status Decode(Bytes& decoded, Bytes& undecoded) override {
    decoded.insert(decoded.end(), undecoded.begin(), undecoded.end());
    undecoded.clear();
    return {};
  }
  Result<std::span<const uint8_t>> DecodePacket(std::span<const uint8_t> b) override { return b; }
  Status Encode(Bytes& out, std::span<const uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  Status EncodePacket(Bytes& out, std::span<const uint8_t> b) override { return Encode(out, b); }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) const override { return c; }
};

}  // namespace

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    // Decoded bytes go out before broken_ is looked at or the inner connection is read. One chunk
    // may exceed buf, so off_ remembers where the next call resumes: 3000 decoded bytes read
    // through a 2000-byte buf give 2000, then 1000.
    if (off_ < decoded_.size()) {
      size_t n = std::min(buf.size(), decoded_.size() - off_);
      std::memcpy(buf.data(), decoded_.data() + off_, n);
      off_ += n;
      // Decode appends to decoded_, so the buffer and off_ are reset together; clearing only one
      // would skip or repeat bytes.
      if (off_ == decoded_.size()) {
        decoded_.clear();
        off_ = 0;
      }
      co_return n;
    }
    if (broken_) co_return Fail(*broken_);
    auto tmp = common::pool::Get(20480);
    auto n = co_await conn_->Read(tmp.Bytes());
    if (!n) co_return Fail(n.error());
    undecoded_.insert(undecoded_.end(), tmp.data(), tmp.data() + *n);
    // Decode can succeed without adding anything when a chunk is still incomplete; the loop then
    // reads more instead of returning zero bytes.
    if (auto st = p_->Decode(decoded_, undecoded_); !st) {
      // What decoded before the fault may still be read; nothing after it.
      broken_ = st.error();
      undecoded_.clear();
      (void)conn_->Close();
      if (decoded_.empty()) co_return Fail(st.error());
    }
  }
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  Bytes out;
  out.reserve(buf.size() + 64);
  if (auto st = p_->Encode(out, buf); !st) co_return Fail(st.error());
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  // Reports payload bytes, not the larger framed count, since callers measure progress against
  // their own buffer.
  co_return buf.size();
}

Task<Result<std::pair<size_t, net::AddrPort>>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  auto payload = p_->DecodePacket(buf.first(r->first));
  if (!payload) co_return Fail(payload.error());
  // The payload may be a view into buf itself, as with origin, so the ranges can overlap and
  // memcpy would not do.
  std::memmove(buf.data(), payload->data(), payload->size());
  co_return std::pair{payload->size(), r->second};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  Bytes out;
  out.reserve(buf.size() + 16);
  if (auto st = p_->EncodePacket(out, buf); !st) co_return Fail(st.error());
  auto w = co_await pc_->WriteTo(out, to);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

// The lock keeps client id and connection id a matching pair, copied out before release. A fresh
// draw happens at zero, the initial state, or above 0xFF000000, which keeps the increment from
// wrapping. A draw of 41 yields 42, then 43 under the same client id.
authData authSource::next() {
  std::lock_guard l(mu_);
  if (d_.connectionID == 0 || d_.connectionID > 0xFF000000) {
    tools::RandBytes(d_.clientID);
    d_.connectionID = tools::RandIntn(0xFFFFFF);
  }
  ++d_.connectionID;
  return d_;
}

size_t getDataLength(std::span<const uint8_t> b) {
  size_t head = 30;
  if (b.size() >= 2) {
    // Only the low three bits select the type, so 0x13 counts as 3. With {3, 12} the head is 4 +
    // 12 = 16 bytes; the final min keeps the result within a shorter write.
    switch (b[0] & 7) {
      case 1:
        head = 7;
        break;
      case 3:
        head = 4 + b[1];
        break;
      case 4:
        head = 19;
        break;
      default:
        head = 30;
        break;
    }
  }
  return std::min(b.size(), head + tools::RandIntn(31));
}

Status putEncryptedData(Bytes& out, const authData& a, std::span<const uint8_t> userKey, std::string_view salt,
                        uint16_t length, uint16_t length2) {
  uint8_t block[16];
  auto now = std::chrono::duration_cast<std::chrono::seconds>(common::clock::WallNow().time_since_epoch()).count();
  tools::PutU32LE(block, static_cast<uint32_t>(now));
  std::memcpy(block + 4, a.clientID, 4);
  tools::PutU32LE(block + 8, a.connectionID);
  tools::PutU16LE(block + 12, length);
  tools::PutU16LE(block + 14, length2);
  std::string keyText = common::base64::Encode(
      std::string_view(reinterpret_cast<const char*>(userKey.data()), userKey.size()), common::base64::StdEncoding);
  keyText += salt;
  auto key = shadowsocks::core::Kdf(keyText, 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  static const uint8_t zeroIV[16] = {};
  uint8_t enc[32];
  int len = 0, fin = 0;
  // With padding off, the 16-byte block encrypts to exactly 16 bytes. The && chain stops at the
  // first failure, and the context is freed on either path before ok is tested, so out stays
  // untouched on error.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), zeroIV) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, enc, &len, block, 16) == 1 &&
            EVP_EncryptFinal_ex(ctx, enc + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("ssr: authentication block cipher failed");
  out.insert(out.end(), enc, enc + 16);
  return {};
}

void putRandomBlock(Bytes& out, size_t r, bool bigEndian) {
  size_t at = out.size();
  // The short form's first byte is at most 128, so 0xFF can only mark the long form. For r = 200
  // the total is 203, written FF 00 CB big-endian or FF CB 00 little-endian. The total must fit 16
  // bits, so r may not exceed 65532.
  if (r < 128) {
    out.resize(at + r + 1);
    out[at] = static_cast<uint8_t>(r + 1);
    tools::RandBytes({out.data() + at + 1, r});
    return;
  }
  out.resize(at + r + 3);
  out[at] = 0xFF;
  uint16_t n = static_cast<uint16_t>(r + 3);
  if (bigEndian) {
    out[at + 1] = static_cast<uint8_t>(n >> 8);
    out[at + 2] = static_cast<uint8_t>(n);
  } else {
    tools::PutU16LE(out.data() + at + 1, n);
  }
  tools::RandBytes({out.data() + at + 3, r});
}

std::optional<size_t> randomBlockEnd(std::span<const uint8_t> p, bool bigEndian) {
  if (p.empty()) return std::nullopt;
  size_t n = p[0];
  if (p[0] == 0xFF) {
    if (p.size() < 3) return std::nullopt;
    n = bigEndian ? (size_t{p[1]} << 8 | p[2]) : tools::U16LE(p.data() + 1);
  }
  // An end equal to p.size() is accepted and means an empty payload.
  if (n == 0 || n > p.size()) return std::nullopt;
  return n;
}

// base is taken by value, so the added overhead reaches only the new plugin: 5 becomes 14 for
// auth_aes128_md5.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base base) {
  if (name == "origin") return std::make_shared<origin>();
  if (name == "auth_sha1_v4") {
    base.Overhead += 7;
    return NewAuthSHA1V4(std::move(base));
  }
  if (name == "auth_aes128_md5" || name == "auth_aes128_sha1") {
    base.Overhead += 9;
    return NewAuthAES128(std::move(base), name == "auth_aes128_sha1");
  }
  if (name == "auth_chain_a" || name == "auth_chain_b") {
    base.Overhead += 4;
    return NewAuthChain(std::move(base), name == "auth_chain_b");
  }
  return Fail(Errorf("protocol %s not supported", name));
}

}  // namespace core::transport::ssr::protocol

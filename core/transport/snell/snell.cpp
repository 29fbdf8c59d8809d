/*
 * Derives the stream cipher from the shared key, writes the request headers and strips the
 * server's reply from what is read. A session runs in order: header out, reply byte in, then plain
 * relay. The reply_ flag tracks this: Read sets it and HalfClose clears it, so a reused stream
 * parses a new reply.
 */
#include "core/transport/snell/snell.hpp"

#include <sodium.h>

#include <array>

#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"

namespace core::transport::snell {

namespace crypto = common::crypto;

const Error ErrCommandNotSupport = Error::Sentinel("command not support");
const Error ErrUnsupportUDPVersion = Error::Sentinel("unsupport UDP version");

// Derives 32 bytes whatever the cipher and keeps the first keySize_ of them: 16 for AES-GCM, all
// 32 for ChaCha20-Poly1305.
Result<crypto::AEADPtr> snellCipher::makeAEAD(std::span<const uint8_t> salt) const {
  std::array<uint8_t, 32> key;
  static_assert(crypto_pwhash_SALTBYTES == 16);
  // crypto_pwhash takes a bare salt pointer and reads 16 bytes from it, so a shorter span must
  // stop here.
  if (salt.size() != crypto_pwhash_SALTBYTES) return Fail("snell: bad salt size");
  if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(psk_.data()), psk_.size(), salt.data(), 3,
                    8 * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("snell: key derivation failed");
  }
  auto aead = crypto::NewAEAD(kind_, std::span(key).first(keySize_));
  // Wiped only after NewAEAD has read the bytes through its span.
  sodium_memzero(key.data(), key.size());
  return aead;
}

shadowaead::CipherPtr NewSnellCipher(std::string_view psk, int version) {
  std::vector<uint8_t> key(psk.begin(), psk.end());
  if (version == Version1) return std::make_shared<snellCipher>(std::move(key), 32, crypto::AEADKind::ChaCha20Poly1305);
  return std::make_shared<snellCipher>(std::move(key), 16, crypto::AEADKind::AESGCM);
}

SnellPtr StreamConn(net::ConnPtr c, std::string_view psk, int version) {
  return std::make_shared<Snell>(shadowaead::NewConn(std::move(c), NewSnellCipher(psk, version)));
}

Task<Result<size_t>> Snell::Read(std::span<uint8_t> dst) {
  if (reply_) co_return co_await conn_->Read(dst);
  std::array<uint8_t, 1> b;
  // Taken only once the byte is in: a read that a deadline ends leaves it for the next read.
  if (auto st = co_await net::ReadFull(*conn_, b); !st) co_return Fail(st.error());
  // Set before the byte is judged, so after an error or unknown reply later reads go straight to
  // the encrypted stream.
  reply_ = true;
  if (b[0] == CommandTunnel) co_return co_await conn_->Read(dst);
  if (b[0] != CommandError) co_return Fail(ErrCommandNotSupport);
  // An error reply goes on with a code byte and a length byte: 02 07 05 and "nope!" give code 7
  // and a five-byte message, and no message exceeds 255 bytes.
  std::array<uint8_t, 2> codeLen;
  if (auto st = co_await net::ReadFull(*conn_, codeLen); !st) co_return Fail(st.error());
  std::string msg(codeLen[1], '\0');
  if (auto st = co_await net::ReadFull(*conn_, {reinterpret_cast<uint8_t*>(msg.data()), msg.size()}); !st) {
    co_return Fail(st.error());
  }
  co_return Fail(Errorf("server reported code: %d, message: %s", int{codeLen[0]}, msg));
}

Task<Status> WriteHeader(net::Conn& stream, std::string_view host, uint16_t port, int version) {
  // The length travels in a single byte, so a longer host would be cut by the cast below.
  if (host.size() > 255) co_return Fail("snell: host name longer than 255 bytes");
  auto buf = common::pool::GetBuffer();
  buf->WriteByte(kHeaderVersion);
  buf->WriteByte(version == Version2 ? CommandConnectV2 : CommandConnect);
  buf->WriteByte(0x00);  // no client id
  buf->WriteByte(static_cast<uint8_t>(host.size()));
  buf->WriteString(host);
  // High byte first: port 443 goes out as 01 BB.
  buf->WriteByte(static_cast<uint8_t>(port >> 8));
  buf->WriteByte(static_cast<uint8_t>(port));
  auto w = co_await stream.Write(buf->Bytes());
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Status> WriteUDPHeader(net::Conn& stream, int version) {
  if (version < Version3) co_return Fail(ErrUnsupportUDPVersion);
  static constexpr std::array<uint8_t, 3> header = {kHeaderVersion, CommandUDP, 0x00};
  auto w = co_await stream.Write(header);
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Status> HalfClose(net::ConnPtr stream) {
  auto w = co_await stream->Write({});
  if (!w) co_return Fail(w.error());
  // Reached only once the empty chunk is written; a stream of another type has no flag to reset.
  if (auto* s = dynamic_cast<Snell*>(stream.get())) s->SetReply(false);
  co_return Status{};
}

}  // namespace core::transport::snell

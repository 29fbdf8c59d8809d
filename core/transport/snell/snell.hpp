// The client side of the Snell protocol, versions 1 to 3: the Shadowsocks AEAD stream with an
// Argon2id-keyed cipher, the request headers, the server's reply byte, and the end-of-session
// marker (an empty chunk) with which version 2 carries one request after another on a stream.
//
//   auto s = std::make_shared<Snell>(shadowaead::NewConn(tcp, NewSnellCipher(psk, 2)));
//   co_await WriteHeader(*s, "example.org", 443, 2);   // command 0x05 for version 2
//   auto n = co_await s->Read(buf);                    // the reply byte is consumed first
//   co_await HalfClose(s);                             // this request is over
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/crypto/cipher.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/shadowsocks/shadowaead/shadowaead.hpp"

namespace core::transport::snell {

namespace net = common::net;
namespace shadowaead = shadowsocks::shadowaead;
using common::task::Task;

inline constexpr uint8_t Version1 = 1, Version2 = 2, Version3 = 3;
inline constexpr uint8_t CommandConnect = 0x01, CommandConnectV2 = 0x05, CommandUDP = 0x06;
inline constexpr uint8_t CommandTunnel = 0x00, CommandError = 0x02;
inline constexpr uint8_t kHeaderVersion = 0x01;

// The stream cipher: for a salt, in either direction, the AEAD keyed with the first keySize
// bytes of Argon2id(psk, salt, t=3, m=8 KiB, p=1, 32 bytes).
class snellCipher final : public shadowaead::Cipher {
 public:
  snellCipher(std::vector<uint8_t> psk, size_t keySize, common::crypto::AEADKind kind)
      : psk_(std::move(psk)), keySize_(keySize), kind_(kind) {}
  Result<common::crypto::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return makeAEAD(salt); }
  Result<common::crypto::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return makeAEAD(salt); }
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return 16; }

 private:
  Result<common::crypto::AEADPtr> makeAEAD(std::span<const uint8_t> salt) const;
  std::vector<uint8_t> psk_;
  size_t keySize_;
  common::crypto::AEADKind kind_;
};

// ChaCha20-Poly1305 with a 32-byte key for version 1, AES-128-GCM for versions 2 and 3.
shadowaead::CipherPtr NewSnellCipher(std::string_view psk, int version);

// The Snell layer over the encrypted stream: the first read of each session takes the
// server's reply byte. Writes pass through (an empty write sends the end-of-session chunk).
class Snell final : public net::ConnWrapper {
 public:
  explicit Snell(net::ConnPtr encrypted) : ConnWrapperOf(std::move(encrypted)) {}
  // Fails with "server reported code: %d, message: %s" for an error reply and "command not
  // support" for any other reply byte than tunnel and error.
  Task<Result<size_t>> Read(std::span<uint8_t> dst) override;
  bool Reply() const { return reply_; }
  void SetReply(bool v) { reply_ = v; }

 private:
  bool reply_ = false;  // the reply byte of this session has been read
};
using SnellPtr = std::shared_ptr<Snell>;

// The stream stack on an open connection to the server: AEAD framing with the version's
// cipher, then the Snell layer.
SnellPtr StreamConn(net::ConnPtr c, std::string_view psk, int version);

// The TCP request header in one write: command 0x05 for version 2, 0x01 otherwise. A host
// longer than 255 bytes fails ("snell: host name longer than 255 bytes").
Task<Status> WriteHeader(net::Conn& stream, std::string_view host, uint16_t port, int version);
// 0x01 0x06 0x00; "unsupport UDP version" below version 3.
Task<Status> WriteUDPHeader(net::Conn& stream, int version);
// Ends the session: an empty chunk, and a Snell stream awaits a new reply byte.
Task<Status> HalfClose(net::ConnPtr stream);

extern const Error ErrCommandNotSupport;    // "command not support"
extern const Error ErrUnsupportUDPVersion;  // "unsupport UDP version"

}  // namespace core::transport::snell

// The authenticating ShadowsocksR protocols: auth_sha1_v4 and auth_aes128_md5 / _sha1. The
// per-connection types are visible so that a serving side (tests) can run their chunk framing.
#pragma once

#include <memory>

#include "core/transport/ssr/protocol/protocol.hpp"

namespace core::transport::ssr::protocol {

Result<ProtocolPtr> NewAuthSHA1V4(Base base);
Result<ProtocolPtr> NewAuthAES128(Base base, bool sha1);

// The per-user key and id of auth_aes128.
struct userData {
  Bytes userKey;
  uint8_t userID[4] = {};
};

class authSHA1V4 final : public Protocol {
 public:
  authSHA1V4(std::shared_ptr<const Base> base, authData a, Bytes iv)
      : base_(std::move(base)), auth_(a), iv_(std::move(iv)) {}
  Status Decode(Bytes& decoded, Bytes& undecoded) override;
  Result<std::span<const uint8_t>> DecodePacket(std::span<const uint8_t> b) override { return b; }
  Status Encode(Bytes& out, std::span<const uint8_t> b) override;
  Status EncodePacket(Bytes& out, std::span<const uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) const override { return c; }
  // The serving side sends data chunks only.
  void SkipHeader() { sentHeader_ = true; }

 private:
  void packData(Bytes& out, std::span<const uint8_t> d);
  void packAuth(Bytes& out, std::span<const uint8_t> d);
  std::shared_ptr<const Base> base_;
  authData auth_;
  Bytes iv_;
  bool sentHeader_ = false;
};

class authAES128 final : public Protocol {
 public:
  authAES128(std::shared_ptr<const Base> base, authData a, std::shared_ptr<const userData> user, bool sha1, Bytes iv)
      : base_(std::move(base)), auth_(a), user_(std::move(user)), sha1_(sha1), iv_(std::move(iv)) {}
  Status Decode(Bytes& decoded, Bytes& undecoded) override;
  Result<std::span<const uint8_t>> DecodePacket(std::span<const uint8_t> b) override;
  Status Encode(Bytes& out, std::span<const uint8_t> b) override;
  Status EncodePacket(Bytes& out, std::span<const uint8_t> b) override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) const override { return c; }
  void SkipHeader() { sentHeader_ = true; }
  // The keyed digest of this plugin (HMAC-MD5 or HMAC-SHA1).
  Bytes Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) const;
  const userData& User() const { return *user_; }

 private:
  void packData(Bytes& out, std::span<const uint8_t> d, size_t fullLength);
  Status packAuth(Bytes& out, std::span<const uint8_t> d);
  Bytes chunkKey(uint32_t c) const;
  std::shared_ptr<const Base> base_;
  authData auth_;
  std::shared_ptr<const userData> user_;
  bool sha1_;
  Bytes iv_;
  bool sentHeader_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
};

// a followed by b.
Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b);

// auth_aes128's user key and id from protocol-param ("id:password"), else the proxy key and a
// random id.
std::shared_ptr<const userData> parseUserData(const Base& base, bool sha1);

}  // namespace core::transport::ssr::protocol

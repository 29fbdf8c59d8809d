// The authenticating ShadowsocksR protocols: auth_sha1_v4 and auth_aes128_md5 / _sha1. The
// per-connection types are visible so that a serving side (tests) can run their chunk framing.
#pragma once

#include <functional>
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

// The per-proxy side of an authenticating plugin: its identity source; every connection gets
// an instance with the next identity and the cipher's IV, every datagram connection one too.
class perProxy : public Protocol {
 public:
  Status Decode(Bytes&, Bytes&) override { return Fail("ssr: protocol used without a connection"); }
  Status Encode(Bytes&, std::span<const uint8_t>) override { return Fail("ssr: protocol used without a connection"); }
  Result<std::span<const uint8_t>> DecodePacket(std::span<const uint8_t> b) override {
    return instance({}, {})->DecodePacket(b);
  }
  Status EncodePacket(Bytes& out, std::span<const uint8_t> b) override {
    return instance({}, {})->EncodePacket(out, b);
  }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const override;

 protected:
  // A connection's (or, with an empty identity, a datagram connection's) instance.
  virtual std::unique_ptr<Protocol> instance(const authData& a, Bytes iv) const = 0;
  // Whether datagrams carry the plugin's own framing.
  virtual bool framesPackets() const = 0;

 private:
  std::shared_ptr<authSource> ids_ = std::make_shared<authSource>();
};

// The user id and key of protocol-param "id:text": keyOf turns the text into the key. Without
// a usable param the key is the proxy's and the id random.
std::shared_ptr<const userData> parseUserParam(const Base& base, std::string_view name,
                                               const std::function<Bytes(std::string_view)>& keyOf);

// a followed by b.
Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b);

// auth_aes128's user key and id from protocol-param ("id:password"), else the proxy key and a
// random id.
std::shared_ptr<const userData> parseUserData(const Base& base, bool sha1);

}  // namespace core::transport::ssr::protocol

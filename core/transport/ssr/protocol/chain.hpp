// auth_chain_a and auth_chain_b: chunks chained by HMAC-MD5, lengths hidden under the previous
// signature, payload under RC4, padding placed by xorshift128+ seeded from the signatures.
// The type is visible so that a serving side (tests) can run the other end of the chain.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/common/crypto/cipher.hpp"
#include "core/transport/ssr/protocol/auth.hpp"
#include "core/transport/ssr/tools/tools.hpp"

namespace core::transport::ssr::protocol {

Result<ProtocolPtr> NewAuthChain(Base base, bool chainB);

// auth_chain's user key (the text after the colon, as written) and id.
std::shared_ptr<const userData> parseChainUserData(const Base& base, std::string_view salt);

class authChain final : public Protocol {
 public:
  using Hash = std::array<uint8_t, 16>;
  // The client end of a connection.
  authChain(std::shared_ptr<const Base> base, authData a, std::shared_ptr<const userData> user, bool chainB, Bytes iv);
  // The serving end, once it has read the client's header: its check hash h and the hash
  // behind the server seed.
  static std::unique_ptr<authChain> Serving(std::shared_ptr<const Base> base, std::shared_ptr<const userData> user,
                                            bool chainB, Hash clientHash, Hash serverHash);

  Status Decode(Bytes& decoded, Bytes& undecoded) override;
  Result<std::span<const uint8_t>> DecodePacket(std::span<const uint8_t> b) override;
  Status Encode(Bytes& out, std::span<const uint8_t> b) override;
  Status EncodePacket(Bytes& out, std::span<const uint8_t> b) override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) const override { return c; }

  // The padding length for d payload bytes after signature prev, drawn from rng.
  size_t randDataLength(size_t d, Hash& prev, tools::XorShift128Plus& rng) const;
  const std::vector<uint16_t>& SizeList1() const { return list1_; }
  const std::vector<uint16_t>& SizeList2() const { return list2_; }
  // The RC4 key of a connection or datagram: Kdf(base64(userKey) + base64(hash), 16).
  static Bytes rc4Key(const Bytes& userKey, std::span<const uint8_t> hash);

 private:
  void initDataSize();
  void packData(Bytes& out, std::span<const uint8_t> d);
  Status startRC4(std::span<const uint8_t> key);
  std::shared_ptr<const Base> base_;
  authData auth_;
  std::shared_ptr<const userData> user_;
  bool chainB_;
  Bytes iv_;
  bool serving_ = false;
  bool sentHeader_ = false;
  Hash lastOut_{}, lastIn_{};  // the last signature of our direction and of the peer's
  common::crypto::StreamPtr encrypter_, decrypter_;
  tools::XorShift128Plus randomOut_, randomIn_;
  uint32_t packID_ = 1, recvID_ = 1;
  std::vector<uint16_t> list1_, list2_;
};

}  // namespace core::transport::ssr::protocol

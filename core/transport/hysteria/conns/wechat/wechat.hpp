// The "wechat-video" form of Hysteria's UDP: every datagram starts with a fixed 13-byte header
// that carries a sequence number, then the obfuscated payload. Received headers are not checked.
//
//   auto pc = NewObfsWeChatUDPConn(std::move(socket), obfuscatorOrDummy);
#pragma once

#include <atomic>
#include <memory>

#include "core/transport/hysteria/conns/udp/obfs.hpp"

namespace core::transport::hysteria::conns::wechat {

namespace net = common::net;

inline constexpr size_t kHeaderLen = 13;

class ObfsWeChatUDPConn final : public udp::ObfsUDPConn {
 public:
  ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, uint32_t sn);
  uint32_t SequenceNumber() const { return sn_.load(); }

 private:
  void writeHeader(uint8_t* out) override;
  std::atomic<uint32_t> sn_;
};

// The sequence number starts at a random value from 0 to 65535.
std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace core::transport::hysteria::conns::wechat

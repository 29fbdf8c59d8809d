#include "core/transport/hysteria/conns/wechat/wechat.hpp"

#include "core/log/log.hpp"
#include "core/transport/hysteria/utils/utils.hpp"

namespace core::transport::hysteria::conns::wechat {

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, uint32_t sn)
    : ObfsUDPConn(std::move(orig), std::move(obfs), kHeaderLen), sn_(sn) {}

std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  const auto sn = static_cast<uint32_t>(utils::RandomUint64() % 65536);
  return std::make_shared<ObfsWeChatUDPConn>(std::move(orig), std::move(obfs), sn);
}

void ObfsWeChatUDPConn::writeHeader(uint8_t* out) {
  // Yields the value before the increment, so the first datagram carries the starting number
  // itself.
  const uint32_t sn = sn_.fetch_add(1);  // wraps at 2^32
  out[0] = 0xA1;
  out[1] = 0x08;
  // Highest byte first: 0x00012345 goes out as 00 01 23 45.
  out[2] = static_cast<uint8_t>(sn >> 24);
  out[3] = static_cast<uint8_t>(sn >> 16);
  out[4] = static_cast<uint8_t>(sn >> 8);
  out[5] = static_cast<uint8_t>(sn);
  out[6] = 0x00;
  out[7] = 0x10;
  out[8] = 0x11;
  out[9] = 0x18;
  out[10] = 0x30;
  out[11] = 0x22;
  out[12] = 0x30;
}

}  // namespace core::transport::hysteria::conns::wechat

// A packet connection that passes every datagram through an obfuscator on its way out and
// back, over the packet connection below it. Its buffers are its own for its whole life (no
// allocation per datagram), one each way: one read and one write may be pending at a time.
//
//   auto pc = std::make_shared<ObfsUDPConn>(std::move(socket), obfs::NewXPlusObfuscator("k"));
#pragma once

#include <vector>

#include "core/common/net/upstream.hpp"
#include "core/transport/hysteria/obfs/obfs.hpp"

namespace core::transport::hysteria::conns::udp {

namespace net = common::net;
using common::task::Task;

inline constexpr size_t kBufferSize = 65535;

class ObfsUDPConn : public net::PacketConnWrapper {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

  // The next datagram that deobfuscates to a payload; one that does not is dropped. A read of
  // no bytes (no longer than the header) is returned as it is.
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  // Sends the obfuscated datagram; the count is the payload's length.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;
  const net::PacketConnPtr& Orig() const { return pc_; }

 protected:
  // Bytes in front of every datagram, and the writer of them (none for plain UDP).
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, size_t headerLen);
  virtual void writeHeader(uint8_t*) {}

 private:
  obfs::ObfuscatorPtr obfs_;
  size_t headerLen_;
  std::vector<uint8_t> readBuf_;
  std::vector<uint8_t> writeBuf_;
};

}  // namespace core::transport::hysteria::conns::udp

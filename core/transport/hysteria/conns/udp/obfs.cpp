#include "core/transport/hysteria/conns/udp/obfs.hpp"

#include "core/common/format/format.hpp"

namespace core::transport::hysteria::conns::udp {

ObfsUDPConn::ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : ObfsUDPConn(std::move(orig), std::move(obfs), 0) {}

ObfsUDPConn::ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, size_t headerLen)
    : PacketConnWrapper(std::move(orig)),
      obfs_(std::move(obfs)),
      headerLen_(headerLen),
      readBuf_(kBufferSize),
      writeBuf_(kBufferSize) {}

Task<Result<std::pair<size_t, net::AddrPort>>> ObfsUDPConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    auto r = co_await pc_->ReadFrom(readBuf_);
    if (!r) co_return Fail(r.error());
    // Returning here also keeps the subtraction below from wrapping round when a datagram is
    // shorter than the header.
    if (r->first <= headerLen_) co_return std::pair<size_t, net::AddrPort>{0, r->second};
    const auto datagram = std::span<const uint8_t>(readBuf_.data() + headerLen_, r->first - headerLen_);
    const size_t m = obfs_->Deobfuscate(datagram, buf);
    if (m > 0) co_return std::pair<size_t, net::AddrPort>{m, r->second};
  }
}

Task<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  // Checked before the buffer is touched. With a 13-byte header and an overhead of 16, say, the
  // largest payload is 65535 - 13 - 16 = 65506 bytes.
  if (buf.size() + headerLen_ + obfs_->Overhead() > writeBuf_.size()) {
    co_return Fail(common::format::Errorf("datagram of %d bytes is too large to obfuscate", buf.size()));
  }
  writeHeader(writeBuf_.data());
  const size_t m = obfs_->Obfuscate(buf, std::span<uint8_t>(writeBuf_).subspan(headerLen_));
  auto w = co_await pc_->WriteTo(std::span<const uint8_t>(writeBuf_.data(), headerLen_ + m), to);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

}  // namespace core::transport::hysteria::conns::udp

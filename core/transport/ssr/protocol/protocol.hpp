// ShadowsocksR protocol plugins, the innermost layer: framing, padding and authentication of
// the payload ("origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1"), with the
// wrappers that run a plugin over a stream or a packet connection.
//
//   auto p = PickProtocol("auth_aes128_md5", {key, overhead, param});   // Result<ProtocolPtr>
//   auto c = (*p)->StreamConn(cipherConn, writeIV);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"

namespace core::transport::ssr::protocol {

namespace net = common::net;
using common::task::Task;
using Bytes = std::vector<uint8_t>;

struct Base {
  Bytes Key;
  int Overhead = 0;
  std::string Param;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Moves every complete chunk of undecoded into decoded; an incomplete one stays.
  virtual Status Decode(Bytes& decoded, Bytes& undecoded) = 0;
  virtual Result<std::span<const uint8_t>> DecodePacket(std::span<const uint8_t> b) = 0;
  // Appends the framed form of one write.
  virtual Status Encode(Bytes& out, std::span<const uint8_t> b) = 0;
  virtual Status EncodePacket(Bytes& out, std::span<const uint8_t> b) = 0;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// "protocol NAME not supported" for a name not in the table; adds the protocol's overhead to
// base.Overhead.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base base);

// Runs a per-connection plugin over a stream. A chunk that fails its checks fails the read,
// closes the connection, and every later read fails: unchecked bytes never reach the reader.
class Conn final : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr c, std::unique_ptr<Protocol> p) : ConnWrapperOf(std::move(c)), p_(std::move(p)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;

 private:
  std::unique_ptr<Protocol> p_;
  Bytes decoded_, undecoded_;
  size_t off_ = 0;
  std::optional<Error> broken_;
};

// Runs a plugin's datagram form over a packet connection.
class PacketConn final : public net::PacketConnWrapper {
 public:
  PacketConn(net::PacketConnPtr pc, std::shared_ptr<Protocol> p) : PacketConnWrapper(std::move(pc)), p_(std::move(p)) {}
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;

 private:
  std::shared_ptr<Protocol> p_;
};

// The connection identity of one connection: a client id and a counting connection id.
struct authData {
  uint8_t clientID[4] = {};
  uint32_t connectionID = 0;
};
// The proxy's identity source; next() gives each connection its own.
class authSource {
 public:
  authData next();

 private:
  std::mutex mu_;
  authData d_;
};

// How much of the first write goes into the authentication chunk.
size_t getDataLength(std::span<const uint8_t> b);

// Appends the encrypted 16-byte authentication block: time, client id, connection id and the
// two lengths, AES-128-CBC with a zero IV and the key Kdf(base64(userKey) + salt, 16).
Status putEncryptedData(Bytes& out, const authData& a, std::span<const uint8_t> userKey, std::string_view salt,
                        uint16_t length, uint16_t length2);

// The random block in front of a chunk's payload: r + 1 bytes (r < 128) or 0xFF, a 16-bit
// length (big-endian when bigEndian) and r bytes.
void putRandomBlock(Bytes& out, size_t r, bool bigEndian);
// The offset of the payload after a random block that starts at p[0]; nothing when it does not fit.
std::optional<size_t> randomBlockEnd(std::span<const uint8_t> p, bool bigEndian);

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace core::transport::ssr::protocol

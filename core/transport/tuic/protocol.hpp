// The TUIC (version 4) commands: their byte format on streams and in datagrams, and the address
// several of them carry. Integers are big-endian. A command is built whole in memory and then
// written or sent in one operation, so a stream never carries half a command from one write.
//
//   std::vector<uint8_t> out;
//   Connect{NewAddressAddrPort(ap)}.AppendTo(out);             // 04 01 <address>
//   co_await stream.Write(out);
//   ConnReader r(bufferedStream);
//   auto rep = co_await ReadResponse(r);                        // Result<Response>
//   SpanReader d(datagram);
//   auto head = co_await ReadCommandHead(d);                    // then ReadPacketWithHead(*head, d)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/net/bufio.hpp"
#include "core/common/task/runtime.hpp"
#include "core/constant/metadata.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::transport::tuic {

namespace net = common::net;
using common::task::Task;

inline constexpr uint8_t kVersion = 4;

enum class CommandType : uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
  Response = 0xFF,
};

// "Authenticate", "Connect", …; "UnknowCommand: 0x7" for another value.
std::string String(CommandType t);

inline constexpr uint8_t kAddrDomain = 0x00;
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrIPv6 = 0x02;

inline constexpr uint8_t kRepSucceeded = 0x00;
inline constexpr uint8_t kRepFailed = 0xFF;

inline constexpr size_t kTokenLen = 32;

// Where the command readers take their bytes from: a stream (through its read buffer) or one
// datagram in memory.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills buf completely: ErrEOF when nothing was there, ErrUnexpectedEOF when it ended part way,
  // or the stream's own failure.
  virtual Task<Status> ReadFull(std::span<uint8_t> buf) = 0;
  virtual Task<Result<uint8_t>> ReadByte() = 0;
};

// A reader over a buffered stream; the buffer keeps what follows the command for the relay.
class ConnReader final : public Reader {
 public:
  explicit ConnReader(net::BufferedReader& r) : r_(r) {}
  Task<Status> ReadFull(std::span<uint8_t> buf) override;
  Task<Result<uint8_t>> ReadByte() override;

 private:
  net::BufferedReader& r_;
};

// A reader over bytes in memory (a datagram); Rest is what has not been read.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> b) : b_(b) {}
  Task<Status> ReadFull(std::span<uint8_t> buf) override;
  Task<Result<uint8_t>> ReadByte() override;
  std::span<const uint8_t> Rest() const { return b_.subspan(off_); }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

struct CommandHead {
  uint8_t VER = kVersion;
  CommandType TYPE = CommandType::Heartbeat;

  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Address {
  uint8_t TYPE = kAddrDomain;
  // For a domain: the length byte, then the name.
  std::vector<uint8_t> ADDR;
  uint16_t PORT = 0;

  size_t BytesLen() const { return ADDR.size() + 3; }
  void AppendTo(std::vector<uint8_t>& out) const;
  // "1.2.3.4:53", "[::1]:53", "example.org:443", "[a:b]:80" for a name holding ':'.
  std::string String() const;
  // The SOCKS form: type 3/1/4 (0 for another), the address bytes unchanged, the port.
  socks5::Addr SocksAddr() const;
  // The address as a UDP endpoint; meaningful for the IP types only (nothing for the others).
  std::optional<net::AddrPort> UDPAddr() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// The destination of a connection: a domain address when a host name is set or there is no
// destination IP, else the IP's own type (an IPv4-mapped IPv6 address stays IPv6). The port is
// the decimal DstPort, 0 when it does not parse. A name over 255 bytes is refused.
Result<Address> NewAddress(const constant::Metadata& m);
// Type 1 for an IPv4 address, else type 2 with the 16-byte form.
Address NewAddressAddrPort(const net::AddrPort& ap);

struct Authenticate {
  std::array<uint8_t, kTokenLen> TKN{};
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Connect {
  Address ADDR;
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Packet {
  uint32_t ASSOC_ID = 0;
  Address ADDR;
  std::vector<uint8_t> DATA;  // LEN is its size (at most 65535 bytes)

  size_t BytesLen() const { return ADDR.ADDR.size() + DATA.size() + 11; }
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Dissociate {
  uint32_t ASSOC_ID = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
};

struct Response {
  uint8_t REP = kRepSucceeded;
  bool Succeeded() const { return REP == kRepSucceeded; }
  void AppendTo(std::vector<uint8_t>& out) const;
};

// Appends a bare head (a Heartbeat is nothing more).
void AppendHeartbeat(std::vector<uint8_t>& out);

// Two bytes; the version is not tested.
Task<Result<CommandHead>> ReadCommandHead(Reader& r);
// Bodies for a head already read; a head of another type fails with "error command type: <type>"
// before reading anything.
Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& r);
Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& r);
// Reads exactly LEN data bytes; what follows them is left unread.
Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& r);
Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& r);
Task<Result<Response>> ReadResponseWithHead(CommandHead head, Reader& r);
// The head, then the body.
Task<Result<Connect>> ReadConnect(Reader& r);
Task<Result<Packet>> ReadPacket(Reader& r);
Task<Result<Response>> ReadResponse(Reader& r);
// Type, address bytes (none for an unknown type), port.
Task<Result<Address>> ReadAddress(Reader& r);

}  // namespace core::transport::tuic

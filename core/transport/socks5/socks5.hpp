// SOCKS version 5 (RFC 1928) with user-name and password authentication (RFC 1929): the
// address form that many protocols of the core reuse, both sides of the handshake, and the
// header of relayed UDP datagrams.
//
//   auto target = ParseAddr("example.org:443");                       // std::optional<Addr>
//   auto bound = co_await ClientHandshake(ctx, *conn, *target, CmdConnect, User{"u", "p"});
//   auto req = co_await ServerHandshake(ctx, *conn, authenticator);  // req.Target, req.Command
//
// Every handshake runs under the caller's context: its deadline or cancellation ends the
// handshake with the context's error (the caller then closes the connection).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/framereader.hpp"
#include "core/common/task/context.hpp"
#include "core/component/auth/auth.hpp"

namespace core::transport::socks5 {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

// The longest address: type, length, 255 name bytes, port.
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

inline constexpr uint8_t AuthNone = 0;
inline constexpr uint8_t AuthUserPass = 2;

// A complete address in wire form, seen in place (inside a datagram or a read buffer).
class AddrView {
 public:
  AddrView() = default;
  explicit AddrView(std::span<const uint8_t> b) : b_(b) {}

  std::span<const uint8_t> Bytes() const { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  // The type byte; 0 for an empty address.
  uint8_t Type() const { return b_.empty() ? 0 : b_[0]; }
  // "1.2.3.4:80", "[2001:db8::1]:443", "example.org:8080"; ":" for an unknown type.
  std::string String() const;
  // The address as a UDP endpoint; nothing for a domain name or an empty address.
  std::optional<net::AddrPort> UDPAddr() const;

 private:
  std::span<const uint8_t> b_;
};

// An address in wire form that owns its bytes (at most MaxAddrLen, kept inline).
class Addr {
 public:
  Addr() = default;
  // Copies a complete address; bytes beyond MaxAddrLen make an empty one.
  explicit Addr(std::span<const uint8_t> wire);
  Addr(AddrView v) : Addr(v.Bytes()) {}

  std::span<const uint8_t> Bytes() const { return {buf_.data(), len_}; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  AddrView View() const { return AddrView(Bytes()); }
  operator AddrView() const { return View(); }
  uint8_t Type() const { return View().Type(); }
  std::string String() const { return View().String(); }
  std::optional<net::AddrPort> UDPAddr() const { return View().UDPAddr(); }

  friend bool operator==(const Addr& a, const Addr& b) {
    return std::equal(a.Bytes().begin(), a.Bytes().end(), b.Bytes().begin(), b.Bytes().end());
  }

 private:
  std::array<uint8_t, MaxAddrLen> buf_{};
  uint16_t len_ = 0;
};

// The reply code of a SOCKS server as an error: "SOCKS error: 7". Codes 7 and 8 have the
// identities below; every other code makes an error of its own.
Error SocksError(uint8_t code);
extern const Error ErrCommandNotSupported;  // "SOCKS error: 7"
extern const Error ErrAddressNotSupported;  // "SOCKS error: 8"

extern const Error ErrAuth;                // "auth failed"
extern const Error ErrVersion;             // "SOCKS version error"
extern const Error ErrNeedAuth;            // "SOCKS need auth"
extern const Error ErrRejected;            // "rejected username/password"
extern const Error ErrInsufficientLength;  // "insufficient length of packet"
extern const Error ErrReservedNotZero;     // "reserved fields should be zero"
extern const Error ErrFragmented;          // "discarding fragmented payload"
extern const Error ErrUDPHeader;           // "failed to read UDP header"
extern const Error ErrInvalidAddress;      // "address is invalid"
extern const Error ErrShortBuffer;         // "short buffer"
extern const Error ErrCredentialTooLong;   // "username or password too long"

// Client credentials; each is sent with a one-byte length, so at most 255 bytes each.
struct User {
  std::string Username;
  std::string Password;
};

// Reads one address from the stream into buf (at least MaxAddrLen bytes, else ErrShortBuffer
// before reading anything) and returns the filled front of buf. An unknown type byte fails
// with ErrAddressNotSupported; a stream that ends early fails with the read error.
Task<Result<std::span<uint8_t>>> ReadAddr(net::Conn& r, std::span<uint8_t> buf);
// Reads one address as the start of a frame's head in fr, going on from what fr already holds
// (a read cut short keeps its place); the address's length. Fails as ReadAddr does.
Task<Result<size_t>> ReadAddrHead(net::Conn& r, net::FrameReader& fr);

// The address at the front of b, without copying; nothing for an unknown type or too few bytes.
std::optional<AddrView> SplitAddr(std::span<const uint8_t> b);

// "host:port" (an IPv6 host in brackets) to an address: an IPv4 host (also in IPv4-mapped IPv6
// form) gives type 1, another IP type 4, any other host type 3. Nothing for a text that does
// not split, a host over 255 bytes or a port that is not a decimal number from 0 to 65535.
std::optional<Addr> ParseAddr(std::string_view s);

// A socket address to an address: its IP and port when it has an IP (the zone dropped),
// otherwise ParseAddr of its text (an empty address when that fails).
Addr ParseAddrToSocksAddr(const net::AddrPort& a);
Addr ParseAddrToSocksAddr(const net::Addr& a);

// What the server side read: the target and the command. Command is set whenever it was read,
// also when Err reports a failure (an unsupported command, a bad address).
struct Request {
  Addr Target;
  uint8_t Command = 0;
  Status Err;
};

// The server side. With an authenticator the client must log in with user name and password
// (whatever it offered); without one no authentication is asked. CONNECT and UDP ASSOCIATE
// are answered with success and the connection's local address; every other command ends with
// ErrCommandNotSupported and no reply.
Task<Request> ServerHandshake(Context ctx, net::Conn& conn, const component::auth::AuthenticatorPtr& authenticator);

// The client side: greets (offering user-name and password authentication when user is given,
// else none), logs in, sends the request and returns the address the server bound. A server
// that refuses the request fails the handshake with SocksError of its reply code.
Task<Result<Addr>> ClientHandshake(Context ctx, net::Conn& conn, AddrView target, uint8_t command,
                                   std::optional<User> user);

// One relayed UDP datagram split in place: the address of the other end and the payload.
struct UDPDatagram {
  AddrView Addr;
  std::span<const uint8_t> Payload;
};
// Splits a datagram (RSV RSV FRAG ADDR DATA); fragmented datagrams are refused.
Result<UDPDatagram> DecodeUDPPacket(std::span<const uint8_t> packet);
// A new datagram: 0, 0, 0, the address, the payload. An empty address fails with
// ErrInvalidAddress.
Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload);

}  // namespace core::transport::socks5

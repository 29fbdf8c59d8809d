/*
 * Converts SOCKS5 addresses between text, socket and wire form, runs both sides of the handshake,
 * and packs and unpacks relayed UDP datagrams. The address code rests on one length calculation
 * made from the type byte, and the views and parsers use it before they touch the bytes behind it.
 * The public handshake functions run private coroutines under the caller's context. Those
 * coroutines go strictly in turn through greeting, optional login, request and reply, and reuse
 * one buffer for what they read, so a value needed later must be taken out before the next read.
 */
#include "core/transport/socks5/socks5.hpp"

#include <charconv>
#include <cstring>

#include "core/common/format/format.hpp"

namespace core::transport::socks5 {

const Error ErrCommandNotSupported = Error::Sentinel("SOCKS error: 7");
const Error ErrAddressNotSupported = Error::Sentinel("SOCKS error: 8");
const Error ErrAuth = Error::Sentinel("auth failed");
const Error ErrVersion = Error::Sentinel("SOCKS version error");
const Error ErrNeedAuth = Error::Sentinel("SOCKS need auth");
const Error ErrRejected = Error::Sentinel("rejected username/password");
const Error ErrInsufficientLength = Error::Sentinel("insufficient length of packet");
const Error ErrReservedNotZero = Error::Sentinel("reserved fields should be zero");
const Error ErrFragmented = Error::Sentinel("discarding fragmented payload");
const Error ErrUDPHeader = Error::Sentinel("failed to read UDP header");
const Error ErrInvalidAddress = Error::Sentinel("address is invalid");
const Error ErrShortBuffer = Error::Sentinel("short buffer");
const Error ErrCredentialTooLong = Error::Sentinel("username or password too long");

Error SocksError(uint8_t code) {
  if (code == 7) return ErrCommandNotSupported;
  if (code == 8) return ErrAddressNotSupported;
  return Error(Sprintf("SOCKS error: %d", code));
}

namespace {

// Big-endian: bytes 1, 187 give 1 << 8 | 187 = 443. The caller must have checked that i + 1 is
// inside b.
uint16_t portAt(std::span<const uint8_t> b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

// The length of the address that starts b, told from its type byte (and a name's length
// byte); 0 for an unknown type or when b is too short to tell.
size_t addrLenFromType(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case AtypIPv4:
      return 1 + 4 + 2;
    case AtypIPv6:
      return 1 + 16 + 2;
    case AtypDomainName:
      // The name's length byte does not count itself, the type or the port: 11 for "example.com"
      // gives 1 + 1 + 11 + 2 = 15. The largest value, 255, gives 259, which is MaxAddrLen.
      return b.size() < 2 ? 0 : 1 + 1 + size_t{b[1]} + 2;
    default:
      return 0;
  }
}

// The length of the address at the front of b, or 0 when b holds no complete address.
size_t addrLen(std::span<const uint8_t> b) {
  const size_t n = addrLenFromType(b);
  // An unknown type has n == 0, passes the comparison and still returns 0, so callers need only
  // one test for both failures.
  return b.size() >= n ? n : 0;
}

// Needs a complete address: it reads the type byte and the 4 or 16 bytes after it unchecked.
// Callers test addrLen and rule out a domain name first, which is why they may dereference the
// result.
std::optional<net::IP> ipOf(std::span<const uint8_t> b) {
  if (b[0] == AtypIPv4) {
    net::IPv4::bytes_type a;
    std::memcpy(a.data(), b.data() + 1, a.size());
    return net::IP(net::IPv4(a));
  }
  if (b[0] == AtypIPv6) {
    net::IPv6::bytes_type a;
    std::memcpy(a.data(), b.data() + 1, a.size());
    return net::IP(net::IPv6(a));
  }
  return std::nullopt;
}

Addr fromIP(const net::IP& raw, uint16_t port) {
  net::IP ip = net::Unmap(raw);
  std::array<uint8_t, 19> b{};
  size_t n = 0;
  if (ip.is_v4()) {
    auto a = ip.to_v4().to_bytes();
    b[0] = AtypIPv4;
    std::memcpy(b.data() + 1, a.data(), a.size());
    n = 5;
  } else {
    auto a = ip.to_v6().to_bytes();
    b[0] = AtypIPv6;
    std::memcpy(b.data() + 1, a.data(), a.size());
    n = 17;
  }
  b[n] = static_cast<uint8_t>(port >> 8);
  b[n + 1] = static_cast<uint8_t>(port);
  return Addr(std::span<const uint8_t>(b.data(), n + 2));
}

// An IP literal, with an IPv6 zone ("fe80::1%eth0") allowed and dropped.
std::optional<net::IP> parseIPLiteral(std::string_view host) {
  // The colon test limits the cut to IPv6-looking text; a host such as "a%b" is left whole and
  // goes on as a name.
  if (auto pct = host.find('%'); pct != std::string_view::npos && host.find(':') != std::string_view::npos) {
    host = host.substr(0, pct);
  }
  auto ip = net::ParseIP(host);
  if (!ip) return std::nullopt;
  return *ip;
}

// Drops the byte count and passes on only the error, so it relies on Write to take the whole span.
Task<Status> writeAll(net::Conn& c, std::span<const uint8_t> b) {
  auto n = co_await c.Write(b);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

// Runs a handshake step under ctx; a context that ends first gives its error.
template <class T>
Task<Result<T>> bound(Context ctx, Task<Result<T>> op) {
  return common::task::WithContext(ctx, std::move(op));
}

}  // namespace

Addr::Addr(std::span<const uint8_t> wire) {
  // Has to precede the copy, since buf_ holds no more than MaxAddrLen bytes. Returning here leaves
  // len_ at 0.
  if (wire.size() > MaxAddrLen) return;
  std::memcpy(buf_.data(), wire.data(), wire.size());
  len_ = static_cast<uint16_t>(wire.size());
}

std::string AddrView::String() const {
  // A view can be made from any bytes, so completeness is checked again here; the port and name
  // reads below depend on it.
  if (b_.empty() || addrLen(b_) == 0) return ":";
  // The port is found from the computed length, not from b_.size(), so bytes after the address do
  // not shift it.
  size_t n = addrLen(b_);
  std::string port = std::to_string(portAt(b_, n - 2));
  if (b_[0] == AtypDomainName) {
    return net::JoinHostPort(std::string_view(reinterpret_cast<const char*>(b_.data() + 2), b_[1]), port);
  }
  return net::JoinHostPort(net::IPString(net::Unmap(*ipOf(b_))), port);
}

std::optional<net::AddrPort> AddrView::UDPAddr() const {
  size_t n = addrLen(b_);
  // With names excluded, a nonzero length leaves only the two IP types, for which ipOf has a
  // value.
  if (n == 0 || b_[0] == AtypDomainName) return std::nullopt;
  return net::AddrPort{net::Unmap(*ipOf(b_)), portAt(b_, n - 2)};
}

std::optional<AddrView> SplitAddr(std::span<const uint8_t> b) {
  size_t n = addrLen(b);
  if (n == 0) return std::nullopt;
  // The view points into b, which must outlive it; bytes after the address are cut off.
  return AddrView(b.first(n));
}

std::optional<Addr> ParseAddr(std::string_view s) {
  auto hp = net::SplitHostPort(s);
  if (!hp) return std::nullopt;
  const auto& [host, portText] = *hp;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port, 10);
  // Each test catches a different input: "host:" has no digits, 65536 overflows uint16_t and "-1"
  // has no unsigned number, both reported in ec, and "80x" stops before the end of the text.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
  if (auto ip = parseIPLiteral(host)) return fromIP(*ip, port);
  // The length must fit its single byte, and the same limit keeps the writes below inside b: 255 +
  // 4 is exactly MaxAddrLen.
  if (host.size() > 255) return std::nullopt;
  std::array<uint8_t, MaxAddrLen> b{};
  b[0] = AtypDomainName;
  b[1] = static_cast<uint8_t>(host.size());
  std::memcpy(b.data() + 2, host.data(), host.size());
  // The port follows the name: for "example.com" it goes to indexes 13 and 14, and the address
  // takes 11 + 4 = 15 bytes.
  b[2 + host.size()] = static_cast<uint8_t>(port >> 8);
  b[3 + host.size()] = static_cast<uint8_t>(port);
  return Addr(std::span<const uint8_t>(b.data(), host.size() + 4));
}

Addr ParseAddrToSocksAddr(const net::AddrPort& a) { return fromIP(a.addr, a.port); }

Addr ParseAddrToSocksAddr(const net::Addr& a) {
  if (a.ip) return ParseAddrToSocksAddr(*a.ip);
  // An address without an IP may have text that is not "host:port", such as a pipe's; that becomes
  // an empty address, which callers have to test for.
  return ParseAddr(a.String()).value_or(Addr());
}

Task<Result<std::span<uint8_t>>> ReadAddr(net::Conn& r, std::span<uint8_t> buf) {
  if (buf.size() < MaxAddrLen) co_return Fail(ErrShortBuffer);
  // The type is read alone because the total length depends on it. Reading more at once could take
  // bytes that belong to whatever follows the address.
  if (auto s = co_await net::ReadFull(r, buf.first(1)); !s) co_return Fail(s.error());
  size_t n = 0;
  switch (buf[0]) {
    case AtypIPv4:
      n = 1 + 4 + 2;
      break;
    case AtypIPv6:
      n = 1 + 16 + 2;
      break;
    case AtypDomainName:
      if (auto s = co_await net::ReadFull(r, buf.subspan(1, 1)); !s) co_return Fail(s.error());
      // Name and port come in one read. A zero-length name still leaves the two port bytes to
      // fetch.
      if (auto s = co_await net::ReadFull(r, buf.subspan(2, size_t{buf[1]} + 2)); !s) co_return Fail(s.error());
      co_return buf.first(size_t{buf[1]} + 4);
    default:
      co_return Fail(ErrAddressNotSupported);
  }
  // The type byte is already in buf[0], so one byte less remains.
  if (auto s = co_await net::ReadFull(r, buf.subspan(1, n - 1)); !s) co_return Fail(s.error());
  co_return buf.first(n);
}

Task<Result<size_t>> ReadAddrHead(net::Conn& r, net::FrameReader& fr) {
  // The number given to ReadHead is the head's total length, not an increment: first 1, then 2 for
  // a name, then the whole address.
  if (auto s = co_await fr.ReadHead(r, 1); !s) co_return Fail(s.error());
  if (fr.Head()[0] == AtypDomainName) {
    if (auto s = co_await fr.ReadHead(r, 2); !s) co_return Fail(s.error());
  }
  // addrLen would not do here, as the head does not hold the whole address yet. A name has its
  // length byte by now, so 0 can only mean an unknown type.
  const size_t n = addrLenFromType(fr.Head());
  if (n == 0) co_return Fail(ErrAddressNotSupported);
  if (auto s = co_await fr.ReadHead(r, n); !s) co_return Fail(s.error());
  co_return n;
}

namespace {

// RFC 1929 sub-negotiation on the server side; ErrAuth after answering 1, 1.
Task<Status> serverAuth(net::Conn& conn, const component::auth::Authenticator& authenticator) {
  uint8_t head[2];
  if (auto s = co_await net::ReadFull(conn, head); !s) co_return s;
  // An empty user name is refused at once, without waiting for a password length that the client
  // may never send. An empty password below likewise skips Verify.
  bool ok = head[1] != 0;
  std::array<uint8_t, 255> user{}, pass{};
  size_t userLen = head[1], passLen = 0;
  if (ok) {
    if (auto s = co_await net::ReadFull(conn, std::span(user).first(userLen)); !s) co_return s;
    uint8_t plen;
    if (auto s = co_await net::ReadFull(conn, std::span(&plen, 1)); !s) co_return s;
    passLen = plen;
    ok = passLen != 0;
    if (ok) {
      if (auto s = co_await net::ReadFull(conn, std::span(pass).first(passLen)); !s) co_return s;
      ok = authenticator.Verify(std::string_view(reinterpret_cast<const char*>(user.data()), userLen),
                                std::string_view(reinterpret_cast<const char*>(pass.data()), passLen));
    }
  }
  const uint8_t reply[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
  // The result of this write is ignored, so the caller gets ErrAuth whether or not the refusal
  // reaches the client.
  if (!ok) {
    (void)co_await writeAll(conn, reply);
    co_return Fail(ErrAuth);
  }
  co_return co_await writeAll(conn, reply);
}

Task<Result<Request>> serverHandshake(net::Conn& conn, component::auth::AuthenticatorPtr authenticator) {
  std::array<uint8_t, MaxAddrLen> buf{};
  // Greeting: version and the offered methods, which play no part in the choice.
  if (auto s = co_await net::ReadFull(conn, std::span(buf).first(2)); !s) co_return Fail(s.error());
  // Up to 255 methods fit in buf. They overwrite the two header bytes, whose count has already
  // been used to size this read.
  if (auto s = co_await net::ReadFull(conn, std::span(buf).first(buf[1])); !s) co_return Fail(s.error());
  if (!authenticator) {
    const uint8_t choice[2] = {5, AuthNone};
    if (auto s = co_await writeAll(conn, choice); !s) co_return Fail(s.error());
  } else {
    const uint8_t choice[2] = {5, AuthUserPass};
    if (auto s = co_await writeAll(conn, choice); !s) co_return Fail(s.error());
    // The login lies between the method choice and the request, so it must be consumed before the
    // next read can be taken as a request.
    if (auto s = co_await serverAuth(conn, *authenticator); !s) co_return Fail(s.error());
  }

  Request req;
  if (auto s = co_await net::ReadFull(conn, std::span(buf).first(3)); !s) co_return Fail(s.error());
  // Saved now because ReadAddr fills the same buffer from index 0.
  req.Command = buf[1];
  auto target = co_await ReadAddr(conn, buf);
  if (!target) {
    // From here on failures travel inside req and not as a failed Result, so the command already
    // read still reaches the caller.
    req.Err = Fail(target.error());
    co_return req;
  }
  req.Target = Addr(*target);
  // Checked only after the address was read, so a refused request still reports its target.
  if (req.Command != CmdConnect && req.Command != CmdUDPAssociate) {
    req.Err = Fail(ErrCommandNotSupported);
    co_return req;
  }
  // The bound address is this connection's local end, for UDP ASSOCIATE too: the listener
  // takes the datagrams on the same address and port.
  auto local = ParseAddrToSocksAddr(conn.LocalAddr());
  if (local.empty()) {
    req.Err = Fail(ErrAddressNotSupported);
    co_return req;
  }
  // Version 5, code 0 for success, reserved 0, then the address; with an IPv4 local end that is 3
  // + 7 = 10 bytes.
  std::array<uint8_t, 3 + MaxAddrLen> reply{5, 0, 0};
  std::memcpy(reply.data() + 3, local.Bytes().data(), local.size());
  req.Err = co_await writeAll(conn, std::span(reply).first(3 + local.size()));
  co_return req;
}

Task<Result<Addr>> clientHandshake(net::Conn& conn, Addr target, uint8_t command, std::optional<User> user) {
  // Both lengths are sent as one byte, and a size of 256 would be cast to 0. Testing before the
  // first write means nothing has been sent when this fails.
  if (user && (user->Username.size() > 255 || user->Password.size() > 255)) co_return Fail(ErrCredentialTooLong);
  if (target.empty()) co_return Fail(ErrInvalidAddress);
  const uint8_t greeting[3] = {5, 1, user ? AuthUserPass : AuthNone};
  if (auto s = co_await writeAll(conn, greeting); !s) co_return Fail(s.error());

  std::array<uint8_t, MaxAddrLen> buf{};
  if (auto s = co_await net::ReadFull(conn, std::span(buf).first(2)); !s) co_return Fail(s.error());
  if (buf[0] != 5) co_return Fail(ErrVersion);
  // The server's choice decides, not the offer: it may ask for a login that was not offered, which
  // fails without credentials, or pick no authentication although a user was given, which skips
  // the login.
  if (buf[1] == AuthUserPass) {
    if (!user) co_return Fail(ErrAuth);
    std::vector<uint8_t> login;
    // The 3 covers the version and the two length bytes: user "u" with an empty password becomes
    // 1, 1, 'u', 0.
    login.reserve(3 + user->Username.size() + user->Password.size());
    login.push_back(1);
    login.push_back(static_cast<uint8_t>(user->Username.size()));
    login.insert(login.end(), user->Username.begin(), user->Username.end());
    login.push_back(static_cast<uint8_t>(user->Password.size()));
    login.insert(login.end(), user->Password.begin(), user->Password.end());
    if (auto s = co_await writeAll(conn, login); !s) co_return Fail(s.error());
    if (auto s = co_await net::ReadFull(conn, std::span(buf).first(2)); !s) co_return Fail(s.error());
    if (buf[1] != 0) co_return Fail(ErrRejected);
  } else if (buf[1] != AuthNone) {
    co_return Fail(ErrNeedAuth);
  }

  std::array<uint8_t, 3 + MaxAddrLen> request{5, command, 0};
  std::memcpy(request.data() + 3, target.Bytes().data(), target.size());
  if (auto s = co_await writeAll(conn, std::span(request).first(3 + target.size())); !s) co_return Fail(s.error());

  // Reply: version, code, reserved, bound address. A refusal ends the dial here.
  if (auto s = co_await net::ReadFull(conn, std::span(buf).first(3)); !s) co_return Fail(s.error());
  // Tested before the address is read, so a server that refuses and sends no address still yields
  // its code.
  if (buf[1] != 0) co_return Fail(SocksError(buf[1]));
  auto bound = co_await ReadAddr(conn, buf);
  if (!bound) co_return Fail(bound.error());
  co_return Addr(*bound);
}

}  // namespace

Task<Request> ServerHandshake(Context ctx, net::Conn& conn, const component::auth::AuthenticatorPtr& authenticator) {
  auto r = co_await bound(ctx, serverHandshake(conn, authenticator));
  Request req;
  // A value in r may itself carry a failed Err. If the context has ended, its error replaces
  // either kind of failure, while Target and Command stay; a handshake that succeeded stands even
  // if the context ended just after.
  if (r) req = std::move(*r);
  // A step cut short by the context reports the context's error.
  if (auto e = ctx.Err(); e && (!r || !req.Err))
    req.Err = Fail(*e);
  else if (!r)
    req.Err = Fail(r.error());
  co_return req;
}

Task<Result<Addr>> ClientHandshake(Context ctx, net::Conn& conn, AddrView target, uint8_t command,
                                   std::optional<User> user) {
  // Addr(target) copies the bytes, so the inner coroutine does not depend on the caller's buffer
  // while it is suspended.
  co_return co_await bound(ctx, clientHandshake(conn, Addr(target), command, std::move(user)));
}

Result<UDPDatagram> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Three header bytes, the type and one more, which is enough to tell an address's length.
  // Whether the rest of the address is there is left to SplitAddr.
  if (packet.size() < 5) return Fail(ErrInsufficientLength);
  if (packet[0] != 0 || packet[1] != 0) return Fail(ErrReservedNotZero);
  if (packet[2] != 0) return Fail(ErrFragmented);
  auto addr = SplitAddr(packet.subspan(3));
  if (!addr) return Fail(ErrUDPHeader);
  // Address and payload both point into packet, which must outlive the result. A datagram that
  // ends with its address gives an empty payload.
  return UDPDatagram{*addr, packet.subspan(3 + addr->size())};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return Fail(ErrInvalidAddress);
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace core::transport::socks5

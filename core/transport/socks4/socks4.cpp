/*
 * Answers the server side of a SOCKS4 or SOCKS4a CONNECT request. The fields are read in wire
 * order: a fixed 8-byte head, the user id, then a host name if the address is the marker. A
 * failure after the head is stored in the Request's Err, beside whatever was parsed by then.
 * ServerHandshake folds read failures and context errors into that same field.
 */
#include "core/transport/socks4/socks4.hpp"

#include <array>
#include <string_view>

#include "core/common/net/addr.hpp"

namespace core::transport::socks4 {

const Error ErrVersionMismatched = Error::Sentinel("version code mismatched");
const Error ErrCommandNotSupported = Error::Sentinel("command not supported");
const Error ErrRequestIdentdMismatched =
    Error::Sentinel("request rejected because the client program and identd report different user-ids");
const Error ErrFieldTooLong = Error::Sentinel("user id or host name too long");

// Reads byte by byte so that nothing after the null is consumed; those bytes belong to the host
// name or to the client's own traffic.
Task<Result<std::string>> readUntilNull(net::Conn& r) {
  std::string out;
  uint8_t b = 0;
  for (;;) {
    if (auto s = co_await net::ReadFull(r, std::span(&b, 1)); !s) co_return Fail(s.error());
    if (b == 0) co_return out;
    // Tested after the null check, so a field of exactly MaxFieldLen bytes still passes and one
    // more byte fails.
    if (out.size() == MaxFieldLen) co_return Fail(ErrFieldTooLong);
    out.push_back(static_cast<char>(b));
  }
}

namespace {

// 0.0.0.1 to 0.0.0.255: the SOCKS4a marker that a host name follows the user id.
bool isSocks4aMarker(const uint8_t* ip) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

Task<Result<Request>> serverHandshake(net::Conn& conn, component::auth::AuthenticatorPtr authenticator) {
  // VN CD DSTPORT(2) DSTIP(4)
  std::array<uint8_t, 8> head{};
  if (auto s = co_await net::ReadFull(conn, head); !s) co_return Fail(s.error());
  Request req;
  if (head[0] != 4) {
    req.Err = Fail(ErrVersionMismatched);
    co_return req;
  }
  req.Command = head[1];
  // A wrong version or command returns here without a reply being written.
  if (req.Command != CmdConnect) {
    req.Err = Fail(ErrCommandNotSupported);
    co_return req;
  }
  auto user = co_await readUntilNull(conn);
  if (!user) {
    req.Err = Fail(user.error());
    co_return req;
  }

  const uint16_t port = static_cast<uint16_t>(head[2] << 8 | head[3]);
  std::string host;
  if (isSocks4aMarker(&head[4])) {
    auto name = co_await readUntilNull(conn);
    if (!name) {
      req.Err = Fail(name.error());
      co_return req;
    }
    host = std::move(*name);
  } else {
    host = net::IPv4(net::IPv4::bytes_type{head[4], head[5], head[6], head[7]}).to_string();
  }
  req.Target = net::JoinHostPort(host, std::to_string(port));

  // The user id stands for a user with an empty password.
  uint8_t code = RequestGranted;
  // Without an authenticator every user id is granted.
  if (authenticator && !authenticator->Verify(*user, "")) code = RequestIdentdMismatched;

  // The reply echoes the request's port and address (the marker, for SOCKS4a).
  const std::array<uint8_t, 8> reply{0, code, head[2], head[3], head[4], head[5], head[6], head[7]};
  // Sent for a rejection as well, whose error then takes precedence over a failed write.
  auto w = co_await conn.Write(reply);
  if (code != RequestGranted) {
    req.Err = Fail(ErrRequestIdentdMismatched);
  } else if (!w) {
    req.Err = Fail(w.error());
  }
  co_return req;
}

}  // namespace

// A request that completed without error is kept even if the context has ended since; a failed one
// then reports the context's error instead of its own.
Task<Request> ServerHandshake(Context ctx, net::Conn& conn, const component::auth::AuthenticatorPtr& authenticator) {
  auto r = co_await common::task::WithContext(ctx, serverHandshake(conn, authenticator));
  Request req;
  if (r) req = std::move(*r);
  // A step cut short by the context reports the context's error.
  if (auto e = ctx.Err(); e && (!r || !req.Err))
    req.Err = Fail(*e);
  else if (!r)
    req.Err = Fail(r.error());
  co_return req;
}

}  // namespace core::transport::socks4

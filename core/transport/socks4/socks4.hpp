// The server side of SOCKS version 4 with the SOCKS4a extension (a destination given by name).
// Only CONNECT is served.
//
//   auto req = co_await ServerHandshake(ctx, *conn, authenticator);
//   if (!req.Err) relay(req.Target);            // "1.2.3.4:80" or "example.org:80"
//
// The handshake runs under the caller's context: its deadline or cancellation ends it with the
// context's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/errors/errors.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/component/auth/auth.hpp"

namespace core::transport::socks4 {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;

inline constexpr uint8_t RequestGranted = 90;
inline constexpr uint8_t RequestIdentdMismatched = 93;

// The longest user id and host name taken before their terminating zero byte.
inline constexpr size_t MaxFieldLen = 255;

extern const Error ErrVersionMismatched;    // "version code mismatched"
extern const Error ErrCommandNotSupported;  // "command not supported"
extern const Error
    ErrRequestIdentdMismatched;  // "request rejected because the client program and identd report different user-ids"
extern const Error ErrFieldTooLong;  // "user id or host name too long"

// What the handshake read: the target as "host:port" (an IPv6-looking host in brackets) and the
// command. Command is set whenever it was read, also when Err reports a failure.
struct Request {
  std::string Target;
  uint8_t Command = 0;
  Status Err;
};

// Reads a request and answers it. With an authenticator, the user id must be a user whose
// password is empty; another user id is answered with code 93 and fails with
// ErrRequestIdentdMismatched. A wrong version or a command other than CONNECT gets no reply.
Task<Request> ServerHandshake(Context ctx, net::Conn& conn, const component::auth::AuthenticatorPtr& authenticator);

// Reads bytes up to a zero byte and returns those before it; more than MaxFieldLen of them fail
// with ErrFieldTooLong.
Task<Result<std::string>> readUntilNull(net::Conn& r);

}  // namespace core::transport::socks4

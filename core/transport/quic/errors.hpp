// Why a QUIC connection or stream ended. Every error of this layer carries one of these
// identities, so callers branch with ==, and the close codes stay readable:
//
//   if (err == quic::ErrIdleTimeout || quic::ApplicationErrorCode(err) == 0) reconnect();
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::transport::quic {

// "timeout: no recent network activity": the idle timeout ended the connection.
extern const Error ErrIdleTimeout;
// "received a stateless reset": the peer no longer knows the connection.
extern const Error ErrStatelessReset;
// "timeout: handshake did not complete in time"
extern const Error ErrHandshakeTimeout;
// The TLS or QUIC handshake failed (bad certificate, no common application protocol, ...).
extern const Error ErrHandshakeFailed;
// "0-rtt rejected": the server refused the early data; the streams opened in it are gone.
extern const Error Err0RTTRejected;
// The connection was closed with a CONNECTION_CLOSE frame carrying an application code.
extern const Error ErrApplicationClose;
// The connection was closed with a CONNECTION_CLOSE frame carrying a transport code.
extern const Error ErrTransportClose;
// The peer reset a stream (RESET_STREAM) or asked us to stop sending on it (STOP_SENDING).
extern const Error ErrStreamReset;

// "too many open streams": the peer's stream limit is reached (TryOpenStream); temporary.
extern const Error ErrStreamLimit;
// "datagram too large": the datagram does not fit one packet; MaxDatagramPayload of the error
// tells the largest payload that does.
extern const Error ErrDatagramTooLarge;
// "quic: not implemented": a feature this build of the transport does not have yet.
extern const Error ErrNotImplemented;

// "datagram too large: the largest payload is N bytes", with the identity ErrDatagramTooLarge.
Error DatagramTooLargeError(uint64_t maxPayload);
// The largest payload a too-large error names (none for any other error).
std::optional<uint64_t> MaxDatagramPayload(const Error& e);

// Failures of the network rather than of the caller: a time-out (idle, handshake, deadline), a
// connection that ended (closed by either side, reset statelessly) or a stream refused or reset.
bool IsNetworkError(const Error& e);
// Network errors worth trying again: time-outs and the stream limit.
bool IsTemporary(const Error& e);

// The close errors: "closed by peer: application error 0x1" (or "closed locally: ...") with the identity above, the
// code readable through ApplicationErrorCode / TransportErrorCode / StreamErrorCode.
Error ApplicationCloseError(uint64_t code, bool remote);
Error TransportCloseError(uint64_t code, bool remote);
Error StreamResetError(uint64_t code, bool remote);

// The code of an application close (none for any other error).
std::optional<uint64_t> ApplicationErrorCode(const Error& e);
// The code of a transport close (none for any other error).
std::optional<uint64_t> TransportErrorCode(const Error& e);
// The code of a stream reset (none for any other error).
std::optional<uint64_t> StreamErrorCode(const Error& e);

}  // namespace core::transport::quic

#include "core/transport/quic/errors.hpp"

#include <boost/system/error_category.hpp>

#include "core/common/format/format.hpp"

namespace core::transport::quic {

namespace errors = common::errors;

const Error ErrIdleTimeout = Error::Sentinel("timeout: no recent network activity");
const Error ErrStatelessReset = Error::Sentinel("received a stateless reset");
const Error ErrHandshakeTimeout = Error::Sentinel("timeout: handshake did not complete in time");
const Error ErrHandshakeFailed = Error::Sentinel("quic handshake failed");
const Error Err0RTTRejected = Error::Sentinel("0-rtt rejected");
const Error ErrApplicationClose = Error::Sentinel("application error");
const Error ErrTransportClose = Error::Sentinel("transport error");
const Error ErrStreamReset = Error::Sentinel("stream reset");
const Error ErrStreamLimit = Error::Sentinel("too many open streams");
const Error ErrDatagramTooLarge = Error::Sentinel("datagram too large");
const Error ErrNotImplemented = Error::Sentinel("quic: not implemented");

namespace {

// The close code travels as the error's system code, in a category of its own per kind, so
// that it survives wrapping. A system code of 0 means "no error", so the value is the QUIC code
// plus one. QUIC codes are 62-bit; the ones in use fit an int, and a larger one is kept as -1
// (read back as "unknown", never as another code).
class codeCategory final : public boost::system::error_category {
 public:
  explicit codeCategory(const char* kind) : kind_(kind) {}
  const char* name() const noexcept override { return kind_; }
  std::string message(int v) const override {
    if (v <= 0) return Sprintf("%s error", kind_);
    return Sprintf("%s error 0x%x", kind_, v - 1);
  }

 private:
  const char* kind_;
};

const codeCategory& applicationCategory() {
  static const codeCategory c("application");
  return c;
}
const codeCategory& transportCategory() {
  static const codeCategory c("transport");
  return c;
}
const codeCategory& streamCategory() {
  static const codeCategory c("stream");
  return c;
}

int storedCode(uint64_t code) { return code < 0x7fffffff ? static_cast<int>(code) + 1 : -1; }

Error closeError(uint64_t code, bool remote, const codeCategory& cat, const Error& identity) {
  const auto ec = boost::system::error_code(storedCode(code), cat);
  // Reads "closed by peer: application error 0x0"; the code and the identity stay reachable.
  return errors::WrapAs(Wrap(errors::FromErrorCode(ec), remote ? "closed by peer" : "closed locally"), identity);
}

std::optional<uint64_t> codeOf(const Error& e, const Error& identity, const boost::system::error_category& cat) {
  if (!(e == identity)) return std::nullopt;
  auto ec = e.Code();
  if (&ec.category() != &cat || ec.value() <= 0) return std::nullopt;
  return static_cast<uint64_t>(ec.value() - 1);
}

// The largest payload of a too-large datagram, plus one, as the error's system code.
class payloadCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "datagram"; }
  std::string message(int v) const override { return Sprintf("the largest payload is %d bytes", v - 1); }
};

const payloadCategory& datagramCategory() {
  static const payloadCategory c;
  return c;
}

}  // namespace

Error DatagramTooLargeError(uint64_t maxPayload) {
  const auto ec = boost::system::error_code(storedCode(maxPayload), datagramCategory());
  return errors::WrapAs(Wrap(errors::FromErrorCode(ec), "datagram too large"), ErrDatagramTooLarge);
}

std::optional<uint64_t> MaxDatagramPayload(const Error& e) {
  return codeOf(e, ErrDatagramTooLarge, datagramCategory());
}

bool IsNetworkError(const Error& e) {
  for (const auto& id : {ErrIdleTimeout, ErrHandshakeTimeout, errors::ErrTimeout, errors::ErrDeadlineExceeded,
                         ErrStatelessReset, ErrApplicationClose, ErrTransportClose, errors::ErrClosed, ErrStreamLimit,
                         ErrStreamReset, errors::ErrConnRefused}) {
    if (e == id) return true;
  }
  return false;
}

bool IsTemporary(const Error& e) {
  return e == ErrIdleTimeout || e == ErrHandshakeTimeout || e == errors::ErrTimeout ||
         e == errors::ErrDeadlineExceeded || e == ErrStreamLimit;
}

Error ApplicationCloseError(uint64_t code, bool remote) {
  return closeError(code, remote, applicationCategory(), ErrApplicationClose);
}
Error TransportCloseError(uint64_t code, bool remote) {
  return closeError(code, remote, transportCategory(), ErrTransportClose);
}
Error StreamResetError(uint64_t code, bool remote) {
  return closeError(code, remote, streamCategory(), ErrStreamReset);
}

std::optional<uint64_t> ApplicationErrorCode(const Error& e) {
  return codeOf(e, ErrApplicationClose, applicationCategory());
}
std::optional<uint64_t> TransportErrorCode(const Error& e) { return codeOf(e, ErrTransportClose, transportCategory()); }
std::optional<uint64_t> StreamErrorCode(const Error& e) { return codeOf(e, ErrStreamReset, streamCategory()); }

}  // namespace core::transport::quic

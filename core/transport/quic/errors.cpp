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

std::optional<uint64_t> codeOf(const Error& e, const Error& identity, const codeCategory& cat) {
  if (!(e == identity)) return std::nullopt;
  auto ec = e.Code();
  if (&ec.category() != &cat || ec.value() <= 0) return std::nullopt;
  return static_cast<uint64_t>(ec.value() - 1);
}

}  // namespace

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

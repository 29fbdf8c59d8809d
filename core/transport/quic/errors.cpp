#include "core/transport/quic/errors.hpp"

#include <boost/system/error_category.hpp>

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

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
// that it survives wrapping. QUIC codes are 62-bit and a system code is an int, so a code is kept
// in two halves: its low 30 bits, plus one (a system code of 0 means "no error"), are the value,
// and its high 32 bits pick the category. The categories of high parts other than 0 are made on
// first use and kept for the life of the process; a peer can only make a bounded number of them,
// and a code beyond that bound is kept as unknown (read back as none, never as another code).
enum class codeKind { application, transport, stream };

constexpr int kLowBits = 30;
constexpr uint64_t kLowMask = (uint64_t{1} << kLowBits) - 1;
constexpr size_t kMaxHighCategories = 4096;

class codeCategory final : public boost::system::error_category {
 public:
  codeCategory(codeKind kind, uint64_t high) : kind_(kind), high_(high) {}
  const char* name() const noexcept override { return kindName(kind_); }
  std::string message(int v) const override {
    if (v <= 0) return fmt::format("{} error", kindName(kind_));
    return fmt::format("{} error 0x{:x}", kindName(kind_), codeOf(v));
  }
  codeKind kind() const { return kind_; }
  uint64_t codeOf(int v) const { return (high_ << kLowBits) | static_cast<uint64_t>(v - 1); }

 private:
  static const char* kindName(codeKind k) {
    switch (k) {
      case codeKind::application:
        return "application";
      case codeKind::transport:
        return "transport";
      case codeKind::stream:
        return "stream";
    }
    return "quic";
  }
  codeKind kind_;
  uint64_t high_;
};

// The category of kind for the high part of a code; none when too many have been made.
const codeCategory* categoryFor(codeKind kind, uint64_t high) {
  static const codeCategory base[] = {{codeKind::application, 0}, {codeKind::transport, 0}, {codeKind::stream, 0}};
  if (high == 0) return &base[static_cast<int>(kind)];
  static std::mutex mu;
  static auto* made = new std::map<std::pair<codeKind, uint64_t>, std::unique_ptr<codeCategory>>();
  std::lock_guard l(mu);
  auto& c = (*made)[{kind, high}];
  if (!c) {
    if (made->size() > kMaxHighCategories) {
      made->erase({kind, high});
      return nullptr;
    }
    c = std::make_unique<codeCategory>(kind, high);
  }
  return c.get();
}

boost::system::error_code storedCode(codeKind kind, uint64_t code) {
  if (const auto* cat = categoryFor(kind, code >> kLowBits)) {
    return boost::system::error_code(static_cast<int>(code & kLowMask) + 1, *cat);
  }
  return boost::system::error_code(-1, *categoryFor(kind, 0));
}

Error closeError(uint64_t code, bool remote, codeKind kind, const Error& identity) {
  const auto ec = storedCode(kind, code);
  // Reads "closed by peer: application error 0x0"; the code and the identity stay reachable.
  return errors::WrapAs(Wrap(errors::FromErrorCode(ec), remote ? "closed by peer" : "closed locally"), identity);
}

std::optional<uint64_t> codeOf(const Error& e, const Error& identity, codeKind kind) {
  if (!(e == identity)) return std::nullopt;
  auto ec = e.Code();
  const auto* cat = dynamic_cast<const codeCategory*>(&ec.category());
  if (!cat || cat->kind() != kind || ec.value() <= 0) return std::nullopt;
  return cat->codeOf(ec.value());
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
  // Payload sizes are small; one that does not fit an int reads as unknown.
  const int v = maxPayload < 0x7fffffff ? static_cast<int>(maxPayload) + 1 : -1;
  const auto ec = boost::system::error_code(v, datagramCategory());
  return errors::WrapAs(Wrap(errors::FromErrorCode(ec), "datagram too large"), ErrDatagramTooLarge);
}

std::optional<uint64_t> MaxDatagramPayload(const Error& e) {
  if (!(e == ErrDatagramTooLarge)) return std::nullopt;
  auto ec = e.Code();
  if (&ec.category() != &datagramCategory() || ec.value() <= 0) return std::nullopt;
  return static_cast<uint64_t>(ec.value() - 1);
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
  return closeError(code, remote, codeKind::application, ErrApplicationClose);
}
Error TransportCloseError(uint64_t code, bool remote) {
  return closeError(code, remote, codeKind::transport, ErrTransportClose);
}
Error StreamResetError(uint64_t code, bool remote) {
  return closeError(code, remote, codeKind::stream, ErrStreamReset);
}

std::optional<uint64_t> ApplicationErrorCode(const Error& e) {
  return codeOf(e, ErrApplicationClose, codeKind::application);
}
std::optional<uint64_t> TransportErrorCode(const Error& e) { return codeOf(e, ErrTransportClose, codeKind::transport); }
std::optional<uint64_t> StreamErrorCode(const Error& e) { return codeOf(e, ErrStreamReset, codeKind::stream); }

}  // namespace core::transport::quic

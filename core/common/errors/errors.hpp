// Errors as values: one lower-case message, an optional cause, and an identity so that a
// sentinel still compares equal after it has been wrapped.
//
//   static const Error ErrNotFound = Error::Sentinel("not found");
//   Error e = Wrap(ErrNotFound, "lookup a.test");   // "lookup a.test: not found"
//   e == ErrNotFound;                                // true
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>

namespace core::common::errors {

class Error {
 public:
  // A plain error with its own identity.
  explicit Error(std::string message);
  // A sentinel: compare other errors against it with ==.
  static Error Sentinel(std::string message);

  // The full text: "context: cause: cause-of-cause".
  const std::string& Message() const;
  // The message of this level alone, without the causes.
  const std::string& Own() const;
  // The wrapped error, if any.
  std::optional<Error> Cause() const;
  // True when this error or any error it wraps has the identity of target.
  bool Is(const Error& target) const;
  // The system or Boost error code this error (or the first error it wraps that has one) was
  // made from at the module edge; empty when none was.
  boost::system::error_code Code() const;

  // Errors compare by identity through wrapping: `wrapped == ErrSentinel`.
  friend bool operator==(const Error& a, const Error& b) { return a.Is(b) || b.Is(a); }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapAs(const Error& cause, const Error& identity);
  friend Error Join(const std::vector<Error>& errors);
  friend Error FromErrorCode(const boost::system::error_code& ec);
};

// A value or the error that stands in for it. [[nodiscard]]: a caller that means to ignore the
// outcome says so with (void); dropping one by accident is a compile error. (g++ 12 does not warn
// for a discarded `co_await` of one; write those as `(void)co_await ...` too.)
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// "context: cause"; the result keeps cause's identity reachable.
Error Wrap(const Error& cause, std::string_view context);
// An error that reads like `cause` but also has the identity of `identity`
// (Go's "%w: %s" where the sentinel is the wrapped value).
Error WrapAs(const Error& cause, const Error& identity);
// Joins the distinct messages with " | "; each part stays reachable for ==.
Error Join(const std::vector<Error>& errors);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Common sentinels of the runtime.
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrTimeout;           // "i/o timeout"
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrShortWrite;        // "short write"
// Transport failures that callers branch on; FromErrorCode gives them these identities.
extern const Error ErrConnRefused;  // "connection refused"
extern const Error ErrConnReset;    // "connection reset by peer"
extern const Error ErrBrokenPipe;   // "broken pipe"
extern const Error ErrHostUnreach;  // "no route to host"
extern const Error ErrNetUnreach;   // "network is unreachable"

// True for ErrTimeout and ErrDeadlineExceeded anywhere in the chain.
bool IsTimeout(const Error& e);

// Converts a system or Boost error code at the module edge: end of file, aborted operations,
// time-outs, refused and reset connections, broken pipes and unreachable hosts or networks map to the sentinels
// above; anything else keeps the code's message, lower-cased at its first letter. Either way the
// code itself stays readable through Code().
Error FromErrorCode(const std::error_code& ec);
Error FromErrorCode(const boost::system::error_code& ec);
// The sentinel FromErrorCode gives for ec when it gives one (ErrEOF, ErrCanceled, ErrTimeout,
// ErrClosed), without building anything for the other codes.
std::optional<Error> SentinelOf(const boost::system::error_code& ec);

}  // namespace core::common::errors

namespace core {
using common::errors::Error;
using common::errors::Fail;
using common::errors::Result;
using common::errors::Status;
}  // namespace core

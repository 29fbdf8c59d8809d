#include "core/common/errors/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/errc.hpp>
#include <algorithm>
#include <cctype>
#include <mutex>

namespace core::common::errors {

namespace {
// The levels still to visit in a walk down a chain. Errors are compared on every read that ends
// a connection (is it EOF?), so a chain of ordinary depth is walked with no allocation.
template <class Node>
using walkStack = boost::container::small_vector<const Node*, 16>;
}  // namespace

struct Error::Node {
  std::string own;                                  // this level's text
  std::string full;                                 // own plus the causes
  std::vector<std::shared_ptr<const Node>> causes;  // one for Wrap, several for Join
  const Node* identity;                             // whose identity this level carries
  boost::system::error_code code;                   // the system code it came from, if any
};

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->own = std::move(message);
  n->full = n->own;
  n->identity = n.get();
  node_ = std::move(n);
}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // Sentinels are namespace-scope constants that io threads copy and drop at any moment, also
  // while the process runs its static destructors at exit. One reference is kept forever so the
  // shared node is never freed under a copy still in flight. The copies themselves own nothing:
  // every connection copies a few (EOF, canceled), and a shared count would be written by every
  // thread at once.
  static std::mutex mu;
  static auto* keep = new std::vector<std::shared_ptr<const Node>>();
  {
    std::lock_guard l(mu);
    keep->push_back(e.node_);
  }
  e.node_ = std::shared_ptr<const Node>(std::shared_ptr<const Node>(), e.node_.get());
  return e;
}

const std::string& Error::Message() const { return node_->full; }
const std::string& Error::Own() const { return node_->own; }

std::optional<Error> Error::Cause() const {
  if (node_->causes.empty()) return std::nullopt;
  return Error(node_->causes.front());
}

bool Error::Is(const Error& target) const {
  const void* id = target.node_->identity;
  // Walk this chain looking for a level whose identity is the target's.
  walkStack<Node> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->identity == id) return true;
    for (const auto& c : n->causes) stack.push_back(c.get());
  }
  return false;
}

boost::system::error_code Error::Code() const {
  walkStack<Node> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->code) return n->code;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return {};
}

Error Wrap(const Error& cause, std::string_view context) {
  auto n = std::make_shared<Error::Node>();
  n->own = std::string(context);
  n->full = n->own.empty() ? cause.Message() : n->own + ": " + cause.Message();
  n->causes.push_back(cause.node_);
  n->identity = n.get();
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error WrapAs(const Error& cause, const Error& identity) {
  auto n = std::make_shared<Error::Node>();
  n->own = cause.Message();
  n->full = cause.Message();
  n->causes.push_back(cause.node_);
  n->causes.push_back(identity.node_);
  n->identity = n.get();
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error Join(const std::vector<Error>& errors) {
  auto n = std::make_shared<Error::Node>();
  std::vector<std::string> seen;
  for (const auto& e : errors) {
    n->causes.push_back(e.node_);
    const auto& m = e.Message();
    if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
    if (!seen.empty()) n->full += " | ";
    n->full += m;
    seen.push_back(m);
  }
  n->own = n->full;
  n->identity = n.get();
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrClosed = Error::Sentinel("use of closed network connection");
const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrShortWrite = Error::Sentinel("short write");
const Error ErrConnRefused = Error::Sentinel("connection refused");
const Error ErrConnReset = Error::Sentinel("connection reset by peer");
const Error ErrBrokenPipe = Error::Sentinel("broken pipe");
const Error ErrHostUnreach = Error::Sentinel("no route to host");
const Error ErrNetUnreach = Error::Sentinel("network is unreachable");

bool IsTimeout(const Error& e) { return e.Is(ErrTimeout) || e.Is(ErrDeadlineExceeded); }

namespace {
std::string lowerFirst(std::string s) {
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}
}  // namespace

std::optional<Error> SentinelOf(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (ec == ae::eof) return ErrEOF;
  if (ec == ae::operation_aborted) return ErrCanceled;
  if (ec == ae::timed_out) return ErrTimeout;
  if (ec == boost::asio::experimental::error::channel_closed) return ErrClosed;
  if (ec == boost::asio::experimental::error::channel_cancelled) return ErrCanceled;
  if (ec == ae::bad_descriptor) return ErrClosed;
  return std::nullopt;
}

Error FromErrorCode(const boost::system::error_code& ec) {
  if (auto s = SentinelOf(ec)) return *std::move(s);
  const Error* identity = nullptr;
  // Compared as conditions, so a generic errno code and a system one both match.
  namespace errc = boost::system::errc;
  if (ec == errc::connection_refused) identity = &ErrConnRefused;
  if (ec == errc::connection_reset) identity = &ErrConnReset;
  if (ec == errc::broken_pipe) identity = &ErrBrokenPipe;
  if (ec == errc::host_unreachable) identity = &ErrHostUnreach;
  if (ec == errc::network_unreachable) identity = &ErrNetUnreach;
  // The sentinel's identity, and this code beside it, so a caller can branch on either.
  auto n = std::make_shared<Error::Node>();
  n->own = lowerFirst(ec.message());
  n->full = n->own;
  n->identity = identity ? identity->node_->identity : n.get();
  n->code = ec;
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error FromErrorCode(const std::error_code& ec) { return FromErrorCode(boost::system::error_code(ec)); }

}  // namespace core::common::errors

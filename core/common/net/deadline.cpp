/*
 * Turns a failed SocketOutcome into the error callers see; both public functions share one
 * sentinel lookup, so NamesAddresses is false exactly when SocketError leaves the addresses out.
 */
#include "core/common/net/deadline.hpp"

#include "core/common/format/format.hpp"

namespace core::common::net {

namespace {

// The sentinel a failed outcome is reported as, if it is one.
std::optional<Error> sentinel(const SocketOutcome& o) {
  // The flags are tested before ec because a close, a deadline and a cancel can all end a wait
  // with operation_aborted.
  if (o.closed) return errors::ErrClosed;
  if (o.timedOut) return errors::ErrTimeout;
  if (o.canceled) return errors::ErrCanceled;
  return errors::SentinelOf(o.ec);
}

}  // namespace

bool NamesAddresses(const SocketOutcome& o) { return !sentinel(o); }

Error SocketError(const SocketOutcome& o, std::string_view op, const Addr& local, const std::optional<Addr>& remote) {
  if (auto s = sentinel(o)) return *std::move(s);
  Error e = errors::FromErrorCode(o.ec);
  std::string where = remote ? Sprintf("%s %s %s->%s", op, local.Network(), local.String(), remote->String())
                             : Sprintf("%s %s %s", op, local.Network(), local.String());
  return Wrap(e, where);
}

}  // namespace core::common::net

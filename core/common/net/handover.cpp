#include "core/common/net/handover.hpp"

#include <algorithm>
#include <cstring>

#include "core/common/net/upstream.hpp"

namespace core::common::net {

Handover::Handover(std::vector<uint8_t> first, Addr remote, task::Executor ex)
    : first_(std::move(first)), remote_(std::move(remote)), ex_(std::move(ex)) {}

Task<Result<size_t>> Handover::Read(std::span<uint8_t> buf) {
  std::lock_guard l(mu_);
  if (closed_) co_return Fail(errors::ErrClosed);
  if (buf.empty()) co_return size_t{0};
  // Ten first bytes read through a 4-byte buffer come as 4, 4 and 2, then ErrEOF.
  const size_t n = std::min(buf.size(), first_.size() - read_);
  if (n == 0) co_return Fail(errors::ErrEOF);
  std::memcpy(buf.data(), first_.data() + read_, n);
  read_ += n;
  co_return n;
}

Task<Result<size_t>> Handover::Write(std::span<const uint8_t>) { co_return Fail(errors::ErrClosed); }

Status Handover::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  ready_.Set();
  finished_.Set();
  return {};
}

std::span<const uint8_t> Handover::Unread() const {
  std::lock_guard l(mu_);
  return std::span<const uint8_t>(first_).subspan(read_);
}

Task<void> Handover::Give(ConnPtr c, RelayLimits limits) {
  {
    std::lock_guard l(mu_);
    // After Close the connection is not stored, so Taken still reports ErrClosed.
    if (!closed_) given_ = Given{std::move(c), limits};
  }
  ready_.Set();
  (void)co_await finished_.Wait();
}

Task<Result<Handover::Given>> Handover::Taken() {
  (void)co_await ready_.Wait();
  std::lock_guard l(mu_);
  // Close leaves given_ alone, so a connection given before it is still returned.
  if (!given_.conn) co_return Fail(errors::ErrClosed);
  co_return given_;
}

HandoverPtr NewHandover(std::vector<uint8_t> first, Addr source) {
  return std::make_shared<Handover>(std::move(first), std::move(source), task::NewStrand());
}

HandoverPtr HandoverOf(const ConnPtr& c) {
  for (ConnPtr at = c; at;) {
    const ConnRoles r = at->Roles();
    // Shares ownership with at, so the result keeps the object alive by itself.
    if (r.handover) return HandoverPtr(at, r.handover);
    if (!r.wrapper) return nullptr;
    at = r.wrapper->Upstream();
  }
  return nullptr;
}

}  // namespace core::common::net

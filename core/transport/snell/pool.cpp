/*
 * Lends Snell streams wrapped in a PoolConn and takes them back when it closes. Close starts a
 * detached Put, which must end the session on the wire before the stream can be lent again.
 */
#include "core/transport/snell/pool.hpp"

namespace core::transport::snell {

namespace pool = component::pool;

Pool::Pool(Factory factory)
    : pool_(pool::New<SnellPtr>(std::move(factory),
                                {pool::WithSize<SnellPtr>(kPoolSize), pool::WithAge<SnellPtr>(kPoolMaxAgeMillis),
                                 pool::WithEvict<SnellPtr>([](SnellPtr s) { (void)s->Close(); })})) {}

Task<Result<PoolConnPtr>> Pool::Get() const { co_return co_await GetContext(Context::Background()); }

Task<Result<PoolConnPtr>> Pool::GetContext(Context ctx) const {
  auto s = co_await pool_.GetContext(ctx);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<PoolConn>(std::move(*s), *this);
}

Task<void> Pool::Put(Pool pool, SnellPtr s) {
  // Comes before pooling because it also clears the reply flag, so the next borrower's first read
  // expects a fresh reply byte.
  auto st = co_await HalfClose(s);
  if (!st) {
    (void)s->Close();
    co_return;
  }
  pool.pool_.Put(std::move(s));
  pool.returned_->fetch_add(1);
}

Task<Result<size_t>> PoolConn::Read(std::span<uint8_t> dst) {
  // Sampled before the read, since Snell::Read sets the flag itself; with the reply already taken,
  // an empty chunk goes to the caller.
  const bool reply = s_->Reply();
  auto r = co_await s_->Read(dst);
  if (!r && r.error() == shadowaead::ErrZeroChunk && !reply) {
    // The end marker of the session before this one, still on its way when the stream was
    // lent out again: the new reply byte follows.
    s_->SetReply(false);
    co_return co_await s_->Read(dst);
  }
  co_return r;
}

Status PoolConn::Close() {
  // The destructor closes too, so the exchange keeps one stream from being pooled twice.
  if (closed_.exchange(true)) return {};
  (void)s_->SetReadDeadline({});
  auto put = Pool::Put(pool_, s_);
  common::task::Spawn(std::move(put), "snell pool put");
  return {};
}

}  // namespace core::transport::snell

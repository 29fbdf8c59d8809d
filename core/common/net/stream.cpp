#include "core/common/net/stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

namespace core::common::net {

namespace asio = boost::asio;

boost::system::error_code ToErrorCode(const Error& e) {
  if (e == errors::ErrEOF || e == errors::ErrUnexpectedEOF) return asio::error::eof;
  if (errors::IsTimeout(e)) return asio::error::timed_out;
  // A closed connection reads as a closed socket does, so that the layer above maps it back to
  // ErrClosed rather than to a cancellation.
  if (e == errors::ErrClosed) return asio::error::bad_descriptor;
  if (e == errors::ErrCanceled) return asio::error::operation_aborted;
  // A failure that came from the system keeps its code, so "connection reset by peer" under a
  // stream layer still reads as such.
  if (auto code = e.Code()) return code;
  return boost::system::errc::make_error_code(boost::system::errc::io_error);
}

namespace {

using Handler = asio::any_completion_handler<void(boost::system::error_code, size_t)>;

// Runs one Conn operation as a task and hands its outcome to an Asio handler, on the handler's
// own executor, with the handler's cancellation slot reaching the operation.
void runForHandler(const ConnPtr& conn, const std::shared_ptr<AsyncStream::LastFailure>& last, Task<Result<size_t>> op,
                   Handler h) {
  auto ex = asio::get_associated_executor(h, conn->GetExecutor());
  auto slot = asio::get_associated_cancellation_slot(h);
  auto done = [h = std::move(h), last](std::exception_ptr e, Result<size_t> r) mutable {
    if (e) return std::move(h)(boost::system::errc::make_error_code(boost::system::errc::io_error), 0);
    if (!r) {
      auto ec = ToErrorCode(r.error());
      if (ec == boost::system::errc::io_error) {
        std::lock_guard l(last->mu);
        last->error = r.error();
      }
      return std::move(h)(ec, 0);
    }
    std::move(h)(boost::system::error_code{}, *r);
  };
  asio::co_spawn(conn->GetExecutor(), std::move(op),
                 asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done))));
}

// An empty buffer completes (never inline, as with an Asio stream) without touching the Conn.
Task<Result<size_t>> nothing() { co_return size_t{0}; }

Task<Result<size_t>> readInto(ConnPtr c, asio::mutable_buffer b) {
  co_return co_await c->Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
}

Task<Result<size_t>> writeFrom(ConnPtr c, asio::const_buffer b) {
  co_return co_await c->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace

std::optional<Error> AsyncStream::LastError() const {
  std::lock_guard l(last_->mu);
  return last_->error;
}

void AsyncStream::startRead(asio::mutable_buffer b, Handler h) {
  runForHandler(conn_, last_, b.size() == 0 ? nothing() : readInto(conn_, b), std::move(h));
}

void AsyncStream::startWrite(asio::const_buffer b, Handler h) {
  runForHandler(conn_, last_, b.size() == 0 ? nothing() : writeFrom(conn_, b), std::move(h));
}

}  // namespace core::common::net

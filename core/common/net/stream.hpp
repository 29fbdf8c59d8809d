// Makes any Conn an Asio AsyncStream, so that asio::ssl, Beast and nghttp2 run over it.
//
//   AsyncStream s(conn);
//   boost::asio::ssl::stream<AsyncStream> tls(std::move(s), sslCtx);
//   co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);
//
// Each operation runs the Conn's Read or Write as a task on the Conn's executor and completes
// the handler on the handler's own executor; the handler's cancellation slot reaches the Conn
// operation. Deadlines are the Conn's (SetDeadline on conn()).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>

#include "core/common/net/conn.hpp"

namespace core::common::net {

class AsyncStream {
 public:
  using executor_type = task::Executor;
  using lowest_layer_type = AsyncStream;

  explicit AsyncStream(ConnPtr c) : conn_(std::move(c)), last_(std::make_shared<LastFailure>()) {}
  executor_type get_executor() const { return conn_->GetExecutor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const ConnPtr& conn() const { return conn_; }
  // The last failure of the Conn that reached Asio without a code of its own (as io_error),
  // so that the layer above can report it as it was.
  std::optional<Error> LastError() const;

  struct LastFailure {
    mutable std::mutex mu;
    std::optional<Error> error;
  };

  // Reads into the first non-empty buffer; errors: asio eof, timed_out, bad_descriptor (closed),
  // operation_aborted (cancelled), io_error for anything else.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token);
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token);

 private:
  void startRead(boost::asio::mutable_buffer b,
                 boost::asio::any_completion_handler<void(boost::system::error_code, size_t)> h);
  void startWrite(boost::asio::const_buffer b,
                  boost::asio::any_completion_handler<void(boost::system::error_code, size_t)> h);
  ConnPtr conn_;
  std::shared_ptr<LastFailure> last_;  // shared with operations still running
};

// Maps an Error back to the error code an Asio stream reports: ErrEOF (and ErrUnexpectedEOF)
// -> eof, timeouts -> timed_out, ErrClosed -> bad_descriptor, ErrCanceled -> operation_aborted,
// a system failure -> its own code, others -> io_error. FromErrorCode maps each back.
boost::system::error_code ToErrorCode(const Error& e);

// The first non-empty buffer of a sequence (an empty one when all are empty).
template <class Buffer, class Sequence>
Buffer FirstBuffer(const Sequence& buffers) {
  auto end = boost::asio::buffer_sequence_end(buffers);
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
    Buffer b(*it);
    if (b.size() != 0) return b;
  }
  return Buffer();
}

template <class MutableBufferSequence, class Token>
auto AsyncStream::async_read_some(const MutableBufferSequence& buffers, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [this](auto handler, boost::asio::mutable_buffer b) { startRead(b, std::move(handler)); }, token,
      FirstBuffer<boost::asio::mutable_buffer>(buffers));
}

template <class ConstBufferSequence, class Token>
auto AsyncStream::async_write_some(const ConstBufferSequence& buffers, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [this](auto handler, boost::asio::const_buffer b) { startWrite(b, std::move(handler)); }, token,
      FirstBuffer<boost::asio::const_buffer>(buffers));
}

}  // namespace core::common::net

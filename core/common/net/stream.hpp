// Makes any Conn an Asio AsyncStream, so that asio::ssl, Beast and nghttp2 run over it.
//
//   AsyncStream s(conn);
//   boost::asio::ssl::stream<AsyncStream> tls(std::move(s), sslCtx);
//   co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>

#include "core/common/net/conn.hpp"

namespace core::common::net {

class AsyncStream {
 public:
  using executor_type = task::Executor;
  using lowest_layer_type = AsyncStream;

  explicit AsyncStream(ConnPtr c) : conn_(std::move(c)) {}
  executor_type get_executor() const { return conn_->GetExecutor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const ConnPtr& conn() const { return conn_; }

  // Reads into the first non-empty buffer; errors: asio eof, timed_out, operation_aborted.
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
};

// Maps an Error back to the error code an Asio stream reports.
boost::system::error_code ToErrorCode(const Error& e);

template <class MutableBufferSequence, class Token>
auto AsyncStream::async_read_some(const MutableBufferSequence& buffers, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [this](auto handler, boost::asio::mutable_buffer b) { startRead(b, std::move(handler)); }, token,
      boost::asio::buffer(*boost::asio::buffer_sequence_begin(buffers)));
}

template <class ConstBufferSequence, class Token>
auto AsyncStream::async_write_some(const ConstBufferSequence& buffers, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [this](auto handler, boost::asio::const_buffer b) { startWrite(b, std::move(handler)); }, token,
      boost::asio::buffer(*boost::asio::buffer_sequence_begin(buffers)));
}

}  // namespace core::common::net

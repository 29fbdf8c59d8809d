// A Conn over an Asio stream layered on a Conn (asio::ssl, or a Beast WebSocket, over
// net::AsyncStream): the serving end of a connected pair in tests, where the core has only the
// client side of a protocol.
//
//   auto server = testing_support::AsioStreamConn<ssl::stream<net::AsyncStream>>::Make(far, ctx);
//   auto handshake = [](auto& s) { return s.async_handshake(ssl::stream_base::server, ...); };
//   auto run = server->Run(handshake);
//   co_await std::move(run);
//   co_await server->Read(buf);                       // the stream's payload, as a Conn
//
// Operations run on a strand of the inner connection's executor, one read and one write at a
// time, as the Asio streams require. Close closes the inner connection, CloseWrite half-closes it.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/common/net/conn.hpp"
#include "core/common/net/stream.hpp"
#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"

namespace testing_support {

template <class Stream>
class AsioStreamConn final : public core::common::net::Conn,
                             public std::enable_shared_from_this<AsioStreamConn<Stream>> {
 public:
  using Ptr = std::shared_ptr<AsioStreamConn>;
  // The stream is built over an AsyncStream of inner, with args after it (an ssl::context, ...).
  template <class... Args>
  static Ptr Make(core::common::net::ConnPtr inner, Args&&... args) {
    return Ptr(new AsioStreamConn(
        inner, std::make_unique<Stream>(core::common::net::AsyncStream(inner), std::forward<Args>(args)...)));
  }

  // Runs op(stream) -> awaitable<tuple<error_code>> (a handshake, an accept) on the strand.
  template <class Op>
  core::common::task::Task<core::Status> Run(Op op) {
    auto self = this->shared_from_this();
    auto body = [](Ptr self, Op op) -> boost::asio::awaitable<core::Status> {
      auto [ec] = co_await op(*self->stream_);
      if (ec) co_return core::Fail(self->mapError(ec));
      co_return core::Status{};
    };
    auto run = body(self, std::move(op));
    co_return co_await boost::asio::co_spawn(strand_, std::move(run), boost::asio::use_awaitable);
  }

  core::common::task::Task<core::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_.load()) co_return core::Fail(core::common::errors::ErrClosed);
    if (buf.empty()) co_return size_t{0};
    auto body = [](Ptr self, std::span<uint8_t> buf) -> boost::asio::awaitable<core::Result<size_t>> {
      auto [ec, n] = co_await self->stream_->async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      if (n > 0) co_return n;
      co_return core::Fail(self->mapError(ec));
    };
    auto run = body(this->shared_from_this(), buf);
    co_return co_await boost::asio::co_spawn(strand_, std::move(run), boost::asio::use_awaitable);
  }
  core::common::task::Task<core::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_.load()) co_return core::Fail(core::common::errors::ErrClosed);
    if (buf.empty()) co_return size_t{0};
    auto body = [](Ptr self, std::span<const uint8_t> buf) -> boost::asio::awaitable<core::Result<size_t>> {
      boost::asio::const_buffer b(buf.data(), buf.size());
      auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
      boost::system::error_code ec;
      if constexpr (requires { self->stream_->binary(true); }) {
        std::tie(ec, std::ignore) = co_await self->stream_->async_write(b, tok);  // one message per write
      } else {
        std::tie(ec, std::ignore) = co_await boost::asio::async_write(*self->stream_, b, tok);
      }
      if (ec) co_return core::Fail(self->mapError(ec));
      co_return buf.size();
    };
    auto run = body(this->shared_from_this(), buf);
    co_return co_await boost::asio::co_spawn(strand_, std::move(run), boost::asio::use_awaitable);
  }
  core::Status Close() override {
    closed_.store(true);
    return inner_->Close();
  }
  core::Status CloseWrite() override { return inner_->CloseWrite(); }
  core::common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  core::common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  core::Status SetDeadline(core::common::net::Deadline t) override { return inner_->SetDeadline(t); }
  core::Status SetReadDeadline(core::common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  core::Status SetWriteDeadline(core::common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  core::common::task::Executor GetExecutor() const override { return strand_; }

  Stream& stream() { return *stream_; }

 private:
  AsioStreamConn(core::common::net::ConnPtr inner, std::unique_ptr<Stream> s)
      : inner_(std::move(inner)),
        strand_(core::common::task::StrandFor(inner_->GetExecutor())),
        stream_(std::move(s)) {}

  core::Error mapError(const boost::system::error_code& ec) const {
    namespace errors = core::common::errors;
    if (closed_.load()) return errors::ErrClosed;
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return errors::ErrEOF;
    if (!ec) return errors::ErrEOF;  // a stream that ended with nothing read
    return errors::FromErrorCode(ec);
  }

  core::common::net::ConnPtr inner_;
  core::common::task::Strand strand_;
  std::unique_ptr<Stream> stream_;
  std::atomic<bool> closed_{false};
};

// The serving end of a TLS pair.
using TlsServerConn = AsioStreamConn<boost::asio::ssl::stream<core::common::net::AsyncStream>>;

// Runs the server's side of the TLS handshake on s in a task of its own; the event is set once
// it has ended, and *outcome then says how.
inline core::common::task::Event ServeTlsHandshake(std::shared_ptr<TlsServerConn> s,
                                                   std::shared_ptr<core::Status> outcome) {
  core::common::task::Event done;
  core::common::task::Spawn([](std::shared_ptr<TlsServerConn> s, std::shared_ptr<core::Status> out,
                               core::common::task::Event done) -> core::common::task::Task<void> {
    auto handshake = [](auto& stream) {
      return stream.async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    auto run = s->Run(handshake);
    *out = co_await std::move(run);
    done.Set();
  }(std::move(s), std::move(outcome), done));
  return done;
}

}  // namespace testing_support

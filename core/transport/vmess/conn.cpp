/*
 * Carries a VMess body in both directions over a transport connection. Writes are cut into slices,
 * sealed into buffers and sent together, with a pending request header in front of the first. On a
 * client the first read decodes and checks the response header, and only then creates the reader,
 * since its keys and possibly its cipher state come from that step. Closing the write side runs as
 * a task of its own that sends the end of the body before the half-close.
 */
#include "core/transport/vmess/conn.hpp"

#include <array>
#include <cstring>

#include "core/common/net/writeparts.hpp"

#include "core/common/task/runtime.hpp"

namespace core::transport::vmess {

namespace crypto = common::crypto;
namespace errors = common::errors;

namespace {

// Input taken per transport write, so one sealed write fits a pooled buffer.
constexpr size_t kWriteSlice = 48 * 1024;

// Sizes above the pool's limit get a buffer of their own, so a large datagram or a long prefix
// still fits.
common::pool::Buffer writeBuffer(size_t n) {
  return n <= size_t(common::pool::kMaxSize) ? common::pool::Get(int64_t(n)) : common::pool::Buffer(n);
}

}  // namespace

BodyConn::BodyConn(net::ConnPtr upstream, std::unique_ptr<BodyReader> reader, std::unique_ptr<BodyWriter> writer,
                   bool datagram)
    : net::ConnWrapper(std::move(upstream)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      datagram_(datagram) {}

// reader_ stays null until readResponse has accepted the header; a set expect_ is what sends Read
// there first.
BodyConn::BodyConn(net::ConnPtr upstream, std::vector<uint8_t> prefix, std::unique_ptr<BodyWriter> writer,
                   ResponseExpect expect, bool datagram)
    : net::ConnWrapper(std::move(upstream)),
      writer_(std::move(writer)),
      prefix_(std::move(prefix)),
      expect_(std::move(expect)),
      datagram_(datagram) {}

// Asks for the missing bytes and no more, so body data behind the header stays in the transport
// for the reader. After a failed read the vector shrinks back to the bytes received, which lets a
// later call resume. EOF is passed on as it is when nothing had arrived, and becomes an unexpected
// EOF once part of the header is there.
Task<Status> BodyConn::fillResponse(size_t n) {
  while (response_.size() < n) {
    size_t at = response_.size();
    response_.resize(n);
    auto r = co_await conn_->Read(std::span(response_).subspan(at));
    if (!r) {
      response_.resize(at);
      if (r.error() == errors::ErrEOF && at > 0) co_return Fail(errors::ErrUnexpectedEOF);
      co_return Fail(r.error());
    }
    response_.resize(at + *r);
  }
  co_return Status{};
}

// The header is decoded from the bytes kept so far on every attempt, so a read that a deadline
// cut short starts again where it stopped and the header is taken once.
Task<Status> BodyConn::readResponse() {
  const ResponseExpect& e = *expect_;
  std::vector<uint8_t> header;
  crypto::StreamPtr cfb;
  if (e.AEAD) {
    if (auto s = co_await fillResponse(18); !s) co_return Fail(s.error());
    auto len = OpenAEADResponseLength(e.Body.Key, e.Body.IV, std::span(response_).first(18));
    if (!len) co_return Fail(len.error());
    // The sealed length takes 18 bytes (2 and a 16-byte tag), and the header has a tag of its own:
    // a length of 4 needs 18 + 4 + 16 = 38 bytes in all.
    if (auto s = co_await fillResponse(18 + size_t{*len} + 16); !s) co_return Fail(s.error());
    auto h = OpenAEADResponse(e.Body.Key, e.Body.IV, std::span(response_).subspan(18));
    if (!h) co_return Fail(h.error());
    header = std::move(*h);
  } else {
    if (auto s = co_await fillResponse(4); !s) co_return Fail(s.error());
    // A command (the old dynamic port) may follow; it is read past and not used.
    auto first = crypto::NewStream(crypto::StreamKind::AESCFB, e.Body.Key, e.Body.IV, false);
    if (!first) co_return Fail(first.error());
    uint8_t head[4];
    (*first)->XORKeyStream(head, response_.data(), 4);
    // The fourth byte is the length of the command that follows, so a value of 5 makes the header
    // 9 bytes long.
    if (auto s = co_await fillResponse(4 + size_t{head[3]}); !s) co_return Fail(s.error());
    // The first stream has already moved on by four bytes. A new one decrypts the header from its
    // start and ends exactly at the first body byte, where a CFB body has to continue.
    auto again = crypto::NewStream(crypto::StreamKind::AESCFB, e.Body.Key, e.Body.IV, false);
    if (!again) co_return Fail(again.error());
    header.resize(response_.size());
    (*again)->XORKeyStream(header.data(), response_.data(), response_.size());
    cfb = std::move(*again);
  }
  if (header.empty() || header[0] != e.Auth) co_return Fail(ErrResponseAuth);
  // Past this point e refers to a moved-from body. The move waits until the checks have passed,
  // because a failed attempt must leave expect_ complete for the next one.
  BodyParams body = std::move(expect_->Body);
  if (cfb && body.Security == SecurityAES128CFB) body.ContinueCFB = std::move(cfb);
  expect_.reset();
  std::vector<uint8_t>().swap(response_);
  reader_ = std::make_unique<BodyReader>(std::move(body));
  co_return Status{};
}

Task<Result<size_t>> BodyConn::Read(std::span<uint8_t> buf) {
  if (expect_) {
    if (auto s = co_await readResponse(); !s) co_return Fail(s.error());
  }
  co_return co_await reader_->Read(*conn_, buf, datagram_);
}

Task<Result<size_t>> BodyConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  // The body runs once even for an empty buf, which is how Flush gets a pending header out.
  do {
    // Up to kMaxWriteParts slices of a stream are sealed into a buffer each and leave in one
    // system call: a relay's bulk read of 512 KiB costs one write, not eleven.
    std::array<common::pool::Buffer, net::kMaxWriteParts> out;
    std::array<std::span<const uint8_t>, net::kMaxWriteParts> parts;
    size_t count = 0;
    for (size_t k = 0; k < out.size() && (k == 0 || done < buf.size()); ++k) {
      auto part = buf.subspan(done, std::min(buf.size() - done, datagram_ ? buf.size() : kWriteSlice));
      const size_t prefix = k == 0 ? prefix_.size() : 0;
      // The first buffer has room for the prefix too, so header and first chunk leave in the same
      // write.
      out[k] = writeBuffer(prefix + writer_->SealedSize(part.size()));
      size_t n = prefix;
      if (n > 0) std::memcpy(out[k].data(), prefix_.data(), n);
      if (datagram_) {
        auto sealed = writer_->SealDatagram(part, out[k].Bytes().subspan(n));
        // An oversized datagram returns before anything is sent, so the request header stays
        // pending for the next write.
        if (!sealed) co_return Fail(sealed.error());
        n += *sealed;
      } else {
        n += writer_->Seal(part, out[k].Bytes().subspan(n));
      }
      parts[k] = out[k].Bytes().first(n);
      count = k + 1;
      done += part.size();
      if (datagram_) break;  // one datagram per write
    }
    // The buffers in out have to outlive this wait, as parts merely points into them. The prefix
    // is dropped after success, so NeedHandshake stays true until the header has been written.
    if (auto st = co_await net::WriteParts(conn_, std::span(parts).first(count)); !st) co_return Fail(st.error());
    prefix_.clear();
  } while (done < buf.size());
  co_return buf.size();
}

Task<Status> BodyConn::Flush() {
  if (prefix_.empty()) co_return Status{};
  auto w = co_await Write({});
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

// Holding self keeps the connection alive until the task ends, even if the caller lets go of it
// right after CloseWrite.
Task<void> BodyConn::finishWrite(std::shared_ptr<BodyConn> self) {
  size_t need = self->prefix_.size() + 2 + 18 + 16 + 64;
  common::pool::Buffer out = writeBuffer(need);
  size_t n = self->prefix_.size();
  if (n > 0) std::memcpy(out.data(), self->prefix_.data(), n);
  // A header that was never sent goes out here together with the end of the body. It is cleared
  // before the first wait, so nothing that runs during the write can send it again.
  self->prefix_.clear();
  n += self->writer_->SealEnd(out.Bytes().subspan(n));
  if (n > 0) (void)co_await self->conn_->Write(out.Bytes().first(n));
  (void)self->conn_->CloseWrite();
}

Status BodyConn::CloseWrite() {
  // Returns before anything is sent, so errors of the final write do not reach the caller.
  // shared_from_this needs the connection to be owned by a shared_ptr.
  common::task::Spawn(GetExecutor(), finishWrite(shared_from_this()), "vmess end of body");
  return Status{};
}

}  // namespace core::transport::vmess

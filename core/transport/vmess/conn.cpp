#include "core/transport/vmess/conn.hpp"

#include <array>
#include <cstring>

#include "core/common/net/writeparts.hpp"

#include "core/common/task/runtime.hpp"

namespace core::transport::vmess {

namespace crypto = common::crypto;

namespace {

// Input taken per transport write, so one sealed write fits a pooled buffer.
constexpr size_t kWriteSlice = 48 * 1024;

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

BodyConn::BodyConn(net::ConnPtr upstream, std::vector<uint8_t> prefix, std::unique_ptr<BodyWriter> writer,
                   ResponseExpect expect, bool datagram)
    : net::ConnWrapper(std::move(upstream)),
      writer_(std::move(writer)),
      prefix_(std::move(prefix)),
      expect_(std::move(expect)),
      datagram_(datagram) {}

Task<Status> BodyConn::readResponse() {
  ResponseExpect e = std::move(*expect_);
  expect_.reset();
  std::vector<uint8_t> header;
  if (e.AEAD) {
    uint8_t sealedLen[18];
    if (auto s = co_await net::ReadFull(*conn_, sealedLen); !s) co_return Fail(s.error());
    auto len = OpenAEADResponseLength(e.Body.Key, e.Body.IV, sealedLen);
    if (!len) co_return Fail(len.error());
    std::vector<uint8_t> sealed(size_t{*len} + 16);
    if (auto s = co_await net::ReadFull(*conn_, sealed); !s) co_return Fail(s.error());
    auto h = OpenAEADResponse(e.Body.Key, e.Body.IV, sealed);
    if (!h) co_return Fail(h.error());
    header = std::move(*h);
  } else {
    auto cfb = crypto::NewStream(crypto::StreamKind::AESCFB, e.Body.Key, e.Body.IV, false);
    if (!cfb) co_return Fail(cfb.error());
    header.resize(4);
    if (auto s = co_await net::ReadFull(*conn_, header); !s) co_return Fail(s.error());
    (*cfb)->XORKeyStream(header.data(), header.data(), 4);
    // A command (the old dynamic port) may follow; it is read past and not used.
    std::vector<uint8_t> command(header[3]);
    if (!command.empty()) {
      if (auto s = co_await net::ReadFull(*conn_, command); !s) co_return Fail(s.error());
      (*cfb)->XORKeyStream(command.data(), command.data(), command.size());
    }
    if (e.Body.Security == SecurityAES128CFB) e.Body.ContinueCFB = std::move(*cfb);
  }
  if (header.empty() || header[0] != e.Auth) co_return Fail(ErrResponseAuth);
  reader_ = std::make_unique<BodyReader>(std::move(e.Body));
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
  do {
    // Two slices of a stream are sealed into a buffer each and leave in one system call: a
    // full relay buffer costs one write, not two.
    std::array<common::pool::Buffer, 2> out;
    std::array<std::span<const uint8_t>, 2> parts;
    for (size_t k = 0; k < out.size() && (k == 0 || done < buf.size()); ++k) {
      auto part = buf.subspan(done, std::min(buf.size() - done, datagram_ ? buf.size() : kWriteSlice));
      const size_t prefix = k == 0 ? prefix_.size() : 0;
      out[k] = writeBuffer(prefix + writer_->SealedSize(part.size()));
      size_t n = prefix;
      if (n > 0) std::memcpy(out[k].data(), prefix_.data(), n);
      if (datagram_) {
        auto sealed = writer_->SealDatagram(part, out[k].Bytes().subspan(n));
        if (!sealed) co_return Fail(sealed.error());
        n += *sealed;
      } else {
        n += writer_->Seal(part, out[k].Bytes().subspan(n));
      }
      parts[k] = out[k].Bytes().first(n);
      done += part.size();
      if (datagram_) break;  // one datagram per write
    }
    if (auto st = co_await net::WriteParts(conn_, parts); !st) co_return Fail(st.error());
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

Task<void> BodyConn::finishWrite(std::shared_ptr<BodyConn> self) {
  size_t need = self->prefix_.size() + 2 + 18 + 16 + 64;
  common::pool::Buffer out = writeBuffer(need);
  size_t n = self->prefix_.size();
  if (n > 0) std::memcpy(out.data(), self->prefix_.data(), n);
  self->prefix_.clear();
  n += self->writer_->SealEnd(out.Bytes().subspan(n));
  if (n > 0) (void)co_await self->conn_->Write(out.Bytes().first(n));
  (void)self->conn_->CloseWrite();
}

Status BodyConn::CloseWrite() {
  common::task::Spawn(GetExecutor(), finishWrite(shared_from_this()), "vmess end of body");
  return Status{};
}

}  // namespace core::transport::vmess

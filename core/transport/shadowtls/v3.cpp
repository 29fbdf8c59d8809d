#include "core/transport/shadowtls/v3.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/common/crypto/hash.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/transport/shadowtls/shadowtls.hpp"

namespace core::transport::shadowtls {

namespace crypto = common::crypto;

namespace {

constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;
constexpr size_t kTag = 4;
constexpr size_t kHelloSessionID = 39;  // in the handshake message
// The random of a HelloRetryRequest (RFC 8446 §4.1.3).
constexpr std::array<uint8_t, 32> kRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The data stream after the switch.
class v3Conn final : public net::ConnWrapper {
 public:
  v3Conn(net::ConnPtr c, RunningHMAC up, RunningHMAC down, RunningHMAC residue)
      : ConnWrapperOf(std::move(c)), up_(up), down_(down), residue_(residue) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (data.empty()) co_return 0;
    size_t done = 0;
    while (done < data.size()) {
      const size_t n = std::min(kMaxRecordBody - kTag, data.size() - done);
      auto rec = common::pool::Get(static_cast<int64_t>(5 + kTag + n));
      const auto chunk = data.subspan(done, n);
      up_.Update(chunk);
      const auto tag = up_.Digest();
      up_.Update(std::span(tag).first(kTag));
      rec[0] = kApplicationData;
      rec[1] = 0x03;
      rec[2] = 0x03;
      rec[3] = static_cast<uint8_t>((kTag + n) >> 8);
      rec[4] = static_cast<uint8_t>(kTag + n);
      std::memcpy(rec.data() + 5, tag.data(), kTag);
      std::memcpy(rec.data() + 5 + kTag, chunk.data(), n);
      auto w = co_await conn_->Write(rec.Bytes());
      if (!w) co_return Fail(w.error());
      done += n;
    }
    co_return data.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> dst) override {
    if (dst.empty()) co_return 0;
    while (off_ == len_) {
      if (!buf_) buf_ = common::pool::Get(0xffff);
      std::array<uint8_t, 5> head;
      if (auto st = co_await net::ReadFull(*conn_, head); !st) co_return Fail(st.error());
      const size_t len = size_t{head[3]} << 8 | head[4];
      if (head[0] != kApplicationData || len < kTag) co_return co_await fatal("shadow-tls: unexpected record");
      auto body = std::span<uint8_t>(buf_.data(), len);
      if (auto st = co_await net::ReadFull(*conn_, body); !st) co_return Fail(st.error());
      const auto tag = body.first(kTag);
      const auto payload = body.subspan(kTag);
      if (residueOn_) {
        // A record of the camouflage server that was on its way before the switch.
        RunningHMAC trial = residue_;
        trial.Update(payload);
        if (TagMatches(trial, tag)) {
          residue_ = trial;
          continue;
        }
      }
      RunningHMAC trial = down_;
      trial.Update(payload);
      if (!TagMatches(trial, tag)) co_return co_await fatal("shadow-tls: bad record mac");
      down_ = trial;
      down_.Update(tag);
      residueOn_ = false;
      off_ = kTag;
      len_ = len;
    }
    const size_t n = std::min(dst.size(), len_ - off_);
    std::memcpy(dst.data(), buf_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  // A record that fails its check ends the connection. No alert is written: a Write of the
  // other direction may be under way on the same stream.
  Task<Result<size_t>> fatal(const char* what) {
    (void)conn_->Close();
    co_return Fail(what);
  }

  RunningHMAC up_, down_, residue_;
  bool residueOn_ = true;
  common::pool::Buffer buf_;
  size_t off_ = 0, len_ = 0;  // the delivered part of the last record's body
};

}  // namespace

namespace detail {

RunningHMAC V3Hmac(std::string_view password, std::span<const uint8_t, 32> serverRandom,
                   std::span<const uint8_t> label) {
  RunningHMAC h(password);
  h.Update(serverRandom);
  h.Update(label);
  return h;
}

std::array<uint8_t, 32> V3Mask(std::string_view password, std::span<const uint8_t, 32> serverRandom) {
  std::vector<uint8_t> in(password.begin(), password.end());
  in.insert(in.end(), serverRandom.begin(), serverRandom.end());
  return crypto::SHA256(in);
}

}  // namespace detail

Status V3SessionID(std::string_view password, std::span<const uint8_t> hello, std::span<uint8_t, 32> id) {
  if (hello.size() < kHelloSessionID + id.size()) return Fail("shadow-tls: client hello too short");
  if (auto st = crypto::RandBytes(id.first(28)); !st) return st;
  std::fill(id.begin() + 28, id.end(), 0);
  RunningHMAC h(password);
  h.Update(hello.first(kHelloSessionID));
  h.Update(id);
  h.Update(hello.subspan(kHelloSessionID + id.size()));
  const auto tag = h.Digest();
  std::memcpy(id.data() + 28, tag.data(), kTag);
  return {};
}

Status V3Handshake::Received(std::vector<uint8_t>& record) {
  if (record.size() < 5) return {};
  if (record[0] == kHandshake && !serverRandom_) {
    if (record.size() < 43 || record[5] != 0x02) return Fail("shadow-tls: expected a server hello");
    std::array<uint8_t, 32> sr;
    std::memcpy(sr.data(), record.data() + 11, sr.size());
    if (sr == kRetryRandom) return Fail("shadow-tls: the camouflage server asked for a second client hello");
    serverRandom_ = sr;
    hsr_ = detail::V3Hmac(password_, sr, {});
    mask_ = detail::V3Mask(password_, sr);
    return {};
  }
  if (record[0] != kApplicationData || !serverRandom_ || hijacked_) return {};
  auto body = std::span<uint8_t>(record).subspan(5);
  if (body.size() >= kTag) {
    RunningHMAC trial = *hsr_;
    trial.Update(body.subspan(kTag));
    if (TagMatches(trial, body.first(kTag))) {
      *hsr_ = trial;
      authenticated_ = true;
      const size_t n = body.size() - kTag;
      for (size_t i = 0; i < n; ++i) record[5 + i] = body[kTag + i] ^ mask_[i % mask_.size()];
      record.resize(5 + n);
      record[3] = static_cast<uint8_t>(n >> 8);
      record[4] = static_cast<uint8_t>(n);
      return {};
    }
  }
  // Not from a server that knows the password: whoever answered sees a plain TLS client.
  hijacked_ = true;
  return {};
}

Result<net::ConnPtr> V3Handshake::Finish(net::ConnPtr c) {
  if (!authenticated_ || hijacked_) {
    return Fail("shadow-tls: the server did not authenticate (traffic hijacked or TLS 1.3 not supported)");
  }
  static constexpr uint8_t kClient[] = {'C'}, kServer[] = {'S'};
  return std::make_shared<v3Conn>(std::move(c), detail::V3Hmac(password_, *serverRandom_, kClient),
                                  detail::V3Hmac(password_, *serverRandom_, kServer), *hsr_);
}

}  // namespace core::transport::shadowtls

#include "core/transport/shadowtls/shadowtls.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/component/tls/config.hpp"
#include "core/component/tls/conn.hpp"

namespace core::transport::shadowtls {

namespace tls = component::tls;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr uint8_t kApplicationData = 0x17;

// A running HMAC-SHA1 whose tag can be taken at any point without ending it.
class runningHMAC {
 public:
  explicit runningHMAC(std::string_view key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    ok_ = ctx_ && EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
  }
  bool Ok() const { return ok_; }
  void Update(std::span<const uint8_t> b) {
    if (ok_ && !b.empty()) ok_ = EVP_MAC_update(ctx_.get(), b.data(), b.size()) == 1;
  }
  // The first 8 bytes of the digest as the state stands.
  Result<std::array<uint8_t, 8>> Tag8() const {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> copy(EVP_MAC_CTX_dup(ctx_.get()), EVP_MAC_CTX_free);
    std::array<uint8_t, EVP_MAX_MD_SIZE> out;
    size_t n = 0;
    if (!ok_ || !copy || EVP_MAC_final(copy.get(), out.data(), &n, out.size()) != 1 || n < 8) {
      return Fail("shadow-tls: hmac failed");
    }
    std::array<uint8_t, 8> tag;
    std::memcpy(tag.data(), out.data(), 8);
    return tag;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx_{nullptr, EVP_MAC_CTX_free};
  bool ok_ = false;
};

// The stream the TLS client runs on: reads can be fed into the challenge HMAC, and once the
// handshake is over the TLS client lets go of it without closing the connection.
class handshakeConn final : public net::ConnWrapper {
 public:
  handshakeConn(net::ConnPtr c, runningHMAC* h) : ConnWrapperOf(std::move(c)), h_(h) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto n = co_await conn_->Read(buf);
    if (n && h_) {
      std::lock_guard l(mu_);
      if (!detached_) h_->Update(buf.first(*n));
    }
    co_return n;
  }
  Status Close() override {
    {
      std::lock_guard l(mu_);
      if (detached_) return {};
    }
    return conn_->Close();
  }
  void Detach() {
    std::lock_guard l(mu_);
    detached_ = true;
  }

 private:
  runningHMAC* h_;
  std::mutex mu_;
  bool detached_ = false;
};

// Version 2's data stream: application-data records both ways, the first one written
// carrying the challenge tag in front of its data.
class v2Conn final : public net::ConnWrapper {
 public:
  v2Conn(net::ConnPtr c, std::array<uint8_t, 8> tag) : ConnWrapperOf(std::move(c)), tag_(tag) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    do {
      const size_t prefix = first_ ? tag_.size() : 0;
      const size_t n = std::min(kMaxRecordBody - prefix, data.size() - done);
      auto rec = common::pool::Get(static_cast<int64_t>(5 + prefix + n));
      rec[0] = kApplicationData;
      rec[1] = 0x03;
      rec[2] = 0x03;
      rec[3] = static_cast<uint8_t>((prefix + n) >> 8);
      rec[4] = static_cast<uint8_t>(prefix + n);
      if (prefix) std::memcpy(rec.data() + 5, tag_.data(), prefix);
      std::memcpy(rec.data() + 5 + prefix, data.data() + done, n);
      auto w = co_await conn_->Write(rec.Bytes());
      if (!w) co_return Fail(w.error());
      first_ = false;
      done += n;
    } while (done < data.size());
    co_return data.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> dst) override {
    if (dst.empty()) co_return 0;
    while (remain_ == 0) {
      std::array<uint8_t, 5> head;
      if (auto st = co_await net::ReadFull(*conn_, head); !st) co_return Fail(st.error());
      if (head[0] != kApplicationData) co_return Fail(Errorf("shadow-tls: unexpected record type %d", int{head[0]}));
      remain_ = size_t{head[3]} << 8 | head[4];
    }
    auto n = co_await conn_->Read(dst.first(std::min(dst.size(), remain_)));
    if (!n) co_return Fail(n.error());
    remain_ -= *n;
    co_return *n;
  }

 private:
  std::array<uint8_t, 8> tag_;
  bool first_ = true;
  size_t remain_ = 0;
};

}  // namespace

Task<Result<net::ConnPtr>> NewShadowTLS(Context ctx, net::ConnPtr c, ShadowTLSOption option) {
  if (option.Version == 3) co_return Fail("shadow-tls version 3 is not supported yet");
  if (option.Version != 1 && option.Version != 2) co_return Fail(Errorf("shadow-tls: unknown version %d", option.Version));
  if (option.Version == 2 && option.Password.empty()) co_return Fail("shadow-tls: version 2 needs a password");

  auto cfg = std::make_shared<tls::Config>();
  cfg->NextProtos = {"h2", "http/1.1"};
  cfg->InsecureSkipVerify = option.SkipCertVerify;
  cfg->ServerName = option.Host;
  if (!option.Fingerprint.empty()) {
    auto pinned = tls::GetSpecifiedFingerprintTLSConfig(cfg, option.Fingerprint);
    if (!pinned) co_return Fail(pinned.error());
    cfg = *pinned;
  }

  auto h = std::make_shared<runningHMAC>(option.Password);
  if (option.Version == 2 && !h->Ok()) co_return Fail("shadow-tls: hmac failed");
  auto hc = std::make_shared<handshakeConn>(c, option.Version == 2 ? h.get() : nullptr);
  auto client = tls::Client(hc, *cfg);
  if (!client) co_return Fail(client.error());
  auto limit = Context::WithTimeout(ctx, kHandshakeLimit);
  auto st = co_await (*client)->Handshake(limit.first);
  limit.second();
  // From here on the TLS session is dropped (no close_notify): the stream is the data path.
  hc->Detach();
  if (!st) co_return Fail(st.error());
  if (option.Version == 1) co_return c;
  auto tag = h->Tag8();
  if (!tag) co_return Fail(tag.error());
  co_return std::make_shared<v2Conn>(c, *tag);
}

}  // namespace core::transport::shadowtls

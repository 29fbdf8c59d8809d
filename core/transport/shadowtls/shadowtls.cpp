#include "core/transport/shadowtls/shadowtls.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/component/tls/config.hpp"
#include "core/component/tls/fingerprint.hpp"
#include "core/component/tls/memory.hpp"
#include "core/transport/shadowtls/hmac.hpp"
#include "core/transport/shadowtls/v3.hpp"

namespace core::transport::shadowtls {

namespace tls = component::tls;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr uint8_t kApplicationData = 0x17;
constexpr size_t kV2Tag = 8;

// Version 2's data stream: application-data records both ways, the first one written
// carrying the challenge tag in front of its data.
class v2Conn final : public net::ConnWrapper {
 public:
  v2Conn(net::ConnPtr c, std::array<uint8_t, kV2Tag> tag) : ConnWrapperOf(std::move(c)), tag_(tag) {}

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
  std::array<uint8_t, kV2Tag> tag_;
  bool first_ = true;
  size_t remain_ = 0;
};

// What a version does to a record of the server before the TLS client sees it.
using RecordHook = std::function<Status(std::vector<uint8_t>& record)>;

// The TLS client handshake over c, record by record: exactly one record is read at a time, so
// the bytes after the handshake's last record stay in the stream for the data that follows.
Task<Status> borrowHandshake(net::ConnPtr c, std::shared_ptr<tls::MemoryClient> client, RecordHook onRecord) {
  std::vector<uint8_t> rec;
  for (;;) {
    auto done = client->Step();
    if (!done) co_return Fail(done.error());
    auto out = client->TakeOutput();
    if (!out.empty()) {
      if (auto w = co_await c->Write(out); !w) co_return Fail(w.error());
    }
    if (*done) co_return Status{};
    rec.resize(5);
    if (auto st = co_await net::ReadFull(*c, rec); !st) co_return Fail(st.error());
    const size_t n = size_t{rec[3]} << 8 | rec[4];
    rec.resize(5 + n);
    if (auto st = co_await net::ReadFull(*c, std::span(rec).subspan(5)); !st) co_return Fail(st.error());
    if (onRecord) {
      if (auto st = onRecord(rec); !st) co_return st;
    }
    if (auto st = client->Feed(rec); !st) co_return st;
  }
}

}  // namespace

Task<Result<net::ConnPtr>> NewShadowTLS(Context ctx, net::ConnPtr c, ShadowTLSOption option) {
  if (option.Version < 1 || option.Version > 3)
    co_return Fail(Errorf("shadow-tls: unknown version %d", option.Version));
  if (option.Version >= 2 && option.Password.empty()) {
    co_return Fail(Errorf("shadow-tls: version %d needs a password", option.Version));
  }

  tls::Config cfg;
  cfg.NextProtos = {"h2", "http/1.1"};
  cfg.InsecureSkipVerify = option.SkipCertVerify;
  cfg.ServerName = option.Host;
  // The server sees the end of a version 1 handshake only in TLS 1.2, where it is unencrypted.
  if (option.Version == 1) cfg.MaxVersion = 0x0303;
  tls::ConfigPtr pinned;
  if (!option.Fingerprint.empty()) {
    auto p = tls::GetSpecifiedFingerprintTLSConfig(std::make_shared<tls::Config>(cfg), option.Fingerprint);
    if (!p) co_return Fail(p.error());
    cfg = **p;
  } else {
    cfg.RootCAs = tls::trustCertPool();
  }
  std::optional<tls::UClientHelloID> profile;
  if (!option.ClientFingerprint.empty()) profile = tls::GetFingerprint(option.ClientFingerprint);

  tls::SessionIDGenerator sessionIDs;
  if (option.Version == 3) {
    sessionIDs = [password = option.Password](std::span<const uint8_t> hello, std::span<uint8_t, 32> id) {
      return V3SessionID(password, hello, id);
    };
  }
  auto made = tls::MemoryClient::New(cfg, profile ? &*profile : nullptr, sessionIDs);
  if (!made) co_return Fail(made.error());
  std::shared_ptr<tls::MemoryClient> client = std::move(*made);

  // Version 2: every byte relayed during the handshake is the challenge.
  auto challenge = std::make_shared<RunningHMAC>(option.Password);
  auto v3 = std::make_shared<V3Handshake>(option.Password);
  RecordHook hook;
  if (option.Version == 2) {
    hook = [challenge](std::vector<uint8_t>& rec) {
      challenge->Update(rec);
      return Status{};
    };
  } else if (option.Version == 3) {
    hook = [v3](std::vector<uint8_t>& rec) { return v3->Received(rec); };
  }
  auto limit = Context::WithTimeout(ctx, kHandshakeLimit);
  auto run = borrowHandshake(c, client, hook);
  auto st = co_await common::task::WithContext(limit.first, std::move(run));
  limit.second();
  // The TLS session is dropped here, without close_notify: the stream is the data path.
  if (!st) co_return Fail(st.error());
  switch (option.Version) {
    case 1:
      co_return c;
    case 2: {
      const auto d = challenge->Digest();
      std::array<uint8_t, kV2Tag> tag;
      std::memcpy(tag.data(), d.data(), tag.size());
      co_return std::make_shared<v2Conn>(c, tag);
    }
    default:
      co_return v3->Finish(c);
  }
}

}  // namespace core::transport::shadowtls

#include "core/transport/ssr/obfs/obfs.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/transport/ssr/tools/tools.hpp"

namespace core::transport::ssr::obfs {

using tools::RandIntn;

namespace {

// Browser identities for the disguised request, one drawn per connection.
constexpr std::array<const char*, 12> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.77 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/68.0.3440.106 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_6) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/69.0.3497.100 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/71.0.3578.98 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/66.0.3359.181 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/72.0.3626.109 Safari/537.36",
    "Mozilla/5.0 (Linux; Android 8.0.0; SM-G960F) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/67.0.3396.87 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 9; Pixel 3) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/73.0.3683.90 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/64.0.3282.186 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/74.0.3729.131 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/63.0.3239.132 Safari/537.36",
};

constexpr size_t kReadBuffer = 20480;

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

class plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

class httpObfs final : public Obfs, public std::enable_shared_from_this<httpObfs> {
 public:
  httpObfs(Base base, bool post) : base_(std::move(base)), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const Base& base() const { return base_; }
  bool post() const { return post_; }

 private:
  Base base_;
  bool post_;
};

class httpConn final : public net::ConnWrapper {
 public:
  httpConn(net::ConnPtr c, std::shared_ptr<const httpObfs> o) : ConnWrapperOf(std::move(c)), obfs_(std::move(o)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (sent_) co_return co_await conn_->Write(b);
    auto req = httpRequest(obfs_->base(), obfs_->post(), b);
    auto w = co_await conn_->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!w) co_return Fail(w.error());
    sent_ = true;
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ < buf_.size()) co_return deliver(b);
    if (recv_) co_return co_await conn_->Read(b);
    auto tmp = common::pool::Get(kReadBuffer);
    auto n = co_await conn_->Read(tmp.Bytes());
    if (!n) co_return Fail(n.error());
    std::string_view got(reinterpret_cast<const char*>(tmp.data()), *n);
    size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) co_return Fail(common::errors::ErrEOF);
    recv_ = true;
    buf_.assign(tmp.data() + end + 4, tmp.data() + *n);
    off_ = 0;
    if (buf_.empty()) co_return co_await conn_->Read(b);
    co_return deliver(b);
  }

 private:
  size_t deliver(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    return n;
  }
  std::shared_ptr<const httpObfs> obfs_;
  bool sent_ = false, recv_ = false;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

net::ConnPtr httpObfs::StreamConn(net::ConnPtr c) const {
  return std::make_shared<httpConn>(std::move(c), shared_from_this());
}

// A random preamble with a checksum; the payload waits until the server's preamble arrived.
class randomHeadConn final : public net::ConnWrapper {
 public:
  explicit randomHeadConn(net::ConnPtr c) : ConnWrapperOf(std::move(c)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (raw_) co_return co_await conn_->Write(b);
    {
      std::lock_guard l(mu_);
      held_.insert(held_.end(), b.begin(), b.end());
      if (sentHeader_) co_return b.size();
      sentHeader_ = true;
    }
    auto pre = preamble();
    auto w = co_await conn_->Write(pre);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (recv_) co_return co_await conn_->Read(b);
    // The server's own preamble is thrown away.
    auto tmp = common::pool::Get(kReadBuffer);
    (void)co_await conn_->Read(tmp.Bytes());
    recv_ = true;
    std::vector<uint8_t> out;
    {
      std::lock_guard l(mu_);
      if (!sentHeader_) {
        sentHeader_ = true;
        out = preamble();
      }
      out.insert(out.end(), held_.begin(), held_.end());
      held_.clear();
      raw_ = true;
    }
    if (!out.empty()) {
      auto w = co_await conn_->Write(out);
      if (!w) co_return Fail(w.error());
    }
    co_return 0;
  }

 private:
  static std::vector<uint8_t> preamble() {
    size_t n = RandIntn(95);
    std::vector<uint8_t> p(n + 8);
    for (size_t i = 0; i < n + 4; ++i) p[i] = static_cast<uint8_t>(RandIntn(255));
    tools::PutU32LE(p.data() + n + 4, ~tools::CRC32({p.data(), n + 4}));
    return p;
  }
  std::mutex mu_;  // the first read's flush and a concurrent write
  std::vector<uint8_t> held_;
  bool sentHeader_ = false;
  std::atomic<bool> raw_{false};
  bool recv_ = false;
};

class randomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return std::make_shared<randomHeadConn>(std::move(c)); }
};

}  // namespace

std::string httpRequest(const Base& base, bool post, std::span<const uint8_t> payload) {
  size_t head = payload.size();
  if (payload.size() > base.IVSize + 30 && payload.size() - (base.IVSize + 30) > 64) {
    head = base.IVSize + 30 + RandIntn(64);
  }
  std::string hosts = base.Host, custom;
  if (!base.Param.empty()) {
    size_t hash = base.Param.find('#');
    if (hash != std::string::npos) {
      hosts = base.Param.substr(0, hash);
      custom = base.Param.substr(hash + 1);
      replaceAll(custom, "\n", "\r\n");
      replaceAll(custom, "\\n", "\r\n");
    } else {
      hosts = base.Param;
    }
  }
  std::vector<std::string> list;
  for (size_t start = 0;;) {
    size_t comma = hosts.find(',', start);
    list.push_back(hosts.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string& host = list[RandIntn(static_cast<uint32_t>(list.size() - 1))];

  std::string req = post ? "POST /" : "GET /";
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < head; ++i) {
    req += '%';
    req += hex[payload[i] >> 4];
    req += hex[payload[i] & 15];
  }
  req += " HTTP/1.1\r\nHost: " + host;
  if (base.Port != 80) req += ":" + std::to_string(base.Port);
  req += "\r\n";
  if (!custom.empty()) {
    req += custom + "\r\n\r\n";
  } else {
    req += "User-Agent: ";
    req += kUserAgents[RandIntn(kUserAgents.size() - 1)];
    req += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
           "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
    if (post) {
      static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      req += "Content-Type: multipart/form-data; boundary=";
      for (int i = 0; i < 32; ++i) req += chars[RandIntn(sizeof chars - 2)];
      req += "\r\n";
    }
    req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
  }
  req.append(reinterpret_cast<const char*>(payload.data()) + head, payload.size() - head);
  return req;
}

Result<std::pair<ObfsPtr, int>> PickObfs(std::string_view name, const Base& base) {
  if (name == "plain") return std::pair<ObfsPtr, int>{std::make_shared<plain>(), 0};
  if (name == "http_simple") return std::pair<ObfsPtr, int>{std::make_shared<httpObfs>(base, false), 0};
  if (name == "http_post") return std::pair<ObfsPtr, int>{std::make_shared<httpObfs>(base, true), 0};
  if (name == "random_head") return std::pair<ObfsPtr, int>{std::make_shared<randomHead>(), 0};
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth") {
    return Fail(Errorf("Obfs %s is not available yet", name));
  }
  return Fail(Errorf("Obfs %s not supported", name));
}

}  // namespace core::transport::ssr::obfs

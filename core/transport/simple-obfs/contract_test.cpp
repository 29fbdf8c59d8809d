// The stream contract (testing/conn_contract.hpp) for the two simple-obfs disguises, each over
// a pipe to a small server side written here: it takes the disguise off what the client sends
// and puts the server's disguise on what it answers.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "core/common/net/pipe.hpp"
#include "core/transport/simple-obfs/http.hpp"
#include "core/transport/simple-obfs/tls.hpp"
#include "testing/conn_contract.hpp"

namespace core::transport::simple_obfs {
namespace {

using testing_support::ConnCase;
using testing_support::ConnContract;

const bool linked = testing_support::LinkConnContract();

// The server side of a disguise: the bytes of the client's first request are taken off by
// takeRequest (which reads the disguise and keeps what follows it in pending_), the head of
// the first answer comes from answerHead.
class disguiseServer : public net::ConnWrapper {
 public:
  using ConnWrapperOf::ConnWrapperOf;

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (!pending_.empty()) {
        size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      auto more = co_await readMore();
      if (!more) co_return Fail(more.error());
    }
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> out = frame(buf);
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

 protected:
  // Appends the next payload bytes to pending_.
  virtual Task<Status> readMore() = 0;
  virtual std::vector<uint8_t> frame(std::span<const uint8_t> payload) = 0;
  Task<Status> readExactly(std::vector<uint8_t>& into, size_t n) {
    size_t at = into.size();
    into.resize(at + n);
    co_return co_await net::ReadFull(*conn_, std::span(into).subspan(at));
  }
  std::vector<uint8_t> pending_;
};

// Takes the upgrade request's head off, then passes bytes through; the first answer gets a
// "101 Switching Protocols" head.
class httpServer final : public disguiseServer {
 public:
  using disguiseServer::disguiseServer;

 private:
  Task<Status> readMore() override {
    uint8_t b[4096];
    auto n = co_await conn_->Read(b);
    if (!n) co_return Fail(n.error());
    if (!headDone_) {
      head_.append(reinterpret_cast<const char*>(b), *n);
      size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) co_return Status{};
      headDone_ = true;
      pending_.insert(pending_.end(), head_.begin() + static_cast<std::ptrdiff_t>(end + 4), head_.end());
      co_return Status{};
    }
    pending_.insert(pending_.end(), b, b + *n);
    co_return Status{};
  }
  std::vector<uint8_t> frame(std::span<const uint8_t> payload) override {
    std::vector<uint8_t> out;
    if (!answered_) {
      answered_ = true;
      std::string_view head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      out.assign(head.begin(), head.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  std::string head_;
  bool headDone_ = false, answered_ = false;
};

// Takes the session ticket out of the ClientHello, then the payload out of each record; the
// first answer starts with a made-up ServerHello and ChangeCipherSpec of the length the client
// skips.
class tlsServer final : public disguiseServer {
 public:
  using disguiseServer::disguiseServer;

 private:
  Task<Status> readMore() override {
    std::vector<uint8_t> head;
    if (auto st = co_await readExactly(head, 5); !st) co_return st;
    const size_t len = size_t{head[3]} << 8 | head[4];
    std::vector<uint8_t> body;
    if (auto st = co_await readExactly(body, len); !st) co_return st;
    if (head[0] == 0x16) {
      // Handshake header (4), version (2), random (32), session id (1 + 32), the suites and
      // the compression methods; the ticket extension comes first.
      size_t at = 4 + 2 + 32 + 1 + 32;
      at += 2 + (size_t{body[at]} << 8 | body[at + 1]);
      at += 2 + 2 + 2;  // compression methods, extensions length, ticket type
      const size_t d = size_t{body[at]} << 8 | body[at + 1];
      pending_.insert(pending_.end(), body.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      body.begin() + static_cast<std::ptrdiff_t>(at + 2 + d));
    } else {
      pending_.insert(pending_.end(), body.begin(), body.end());
    }
    co_return Status{};
  }
  std::vector<uint8_t> frame(std::span<const uint8_t> payload) override {
    std::vector<uint8_t> out;
    if (!answered_) {
      answered_ = true;
      out.assign(kServerHelloSkip - 3, 0x16);  // what the client skips unread
    }
    for (size_t off = 0; off < payload.size(); off += kTLSChunk) {
      auto piece = payload.subspan(off, std::min(kTLSChunk, payload.size() - off));
      out.insert(out.end(),
                 {0x17, 0x03, 0x03, static_cast<uint8_t>(piece.size() >> 8), static_cast<uint8_t>(piece.size())});
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }
  bool answered_ = false;
};

// The client's first write carries the disguise, the server's first answer its own.
template <class Client, class Server, class... Args>
testing_support::ConnPair disguisedPair(Args... args) {
  auto [x, y, link] = testing_support::SplitPipe();
  net::ConnPtr client = std::make_shared<Client>(x, args...);
  net::ConnPtr server = std::make_shared<Server>(y);
  return {client, server, link};
}

INSTANTIATE_TEST_SUITE_P(
    SimpleObfs, ConnContract,
    ::testing::Values(
        ConnCase{
            .name = "Http",
            .make = [] { return disguisedPair<HTTPObfs, httpServer>(std::string("www.bing.com"), std::string("80")); },
            .writeFailsOnceThePeerClosed = true,
            .firstAnswerWhole = true},
        ConnCase{"Tls", [] { return disguisedPair<TLSObfs, tlsServer>(std::string("www.bing.com")); }, true}),
    testing_support::CaseName);

}  // namespace
}  // namespace core::transport::simple_obfs

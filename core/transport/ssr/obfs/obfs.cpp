/*
 * Wraps a client's TCP connection so that its first bytes look like an HTTP exchange, a random
 * preamble or a TLS 1.2 session, or leaves it as it is. PickObfs maps a name to a plugin object,
 * whose StreamConn puts a wrapper around each connection; the wrapper does its work inside Write
 * and Read and holds the state of one connection. The HTTP wrapper changes the first write and
 * strips the head of the answer. The random-preamble and TLS wrappers queue payload until the peer
 * has answered, and it is Read that sends the queue, so a caller must keep reading for its early
 * writes to leave. In those two, Read and Write share the queue under a writeTurn.
 */
#include "core/transport/ssr/obfs/obfs.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <array>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#include "core/common/clock/clock.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/convert/convert.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/channel.hpp"
#include "core/component/http/head.hpp"
#include "core/transport/ssr/tools/tools.hpp"

namespace core::transport::ssr::obfs {

using tools::RandIntn;

namespace {

// Size of the pooled read buffers, and also the bound on an unfinished HTTP head or TLS flight.
// The bound is tested after a piece is appended, so the gathered bytes can pass it by up to one
// read before the failure.
constexpr size_t kReadBuffer = 20480;

// One write at a time on the inner connection, across the reader's handshake write and the
// writer: the holder of the turn writes, then hands it back.
class writeTurn {
 public:
  // The channel has room for one token and is filled here, so the first Take succeeds at once.
  // After a successful Take each path must reach Give, or later callers wait for a token that does
  // not come back.
  writeTurn() { (void)ch_.TrySend(0); }
  Task<Status> Take() {
    auto t = co_await ch_.Receive();
    if (!t) co_return Fail(t.error());
    co_return Status{};
  }
  void Give() { (void)ch_.TrySend(0); }

 private:
  common::task::Channel<int> ch_{1};
};

// One host, drawn at random, of a comma-separated list.
std::string pickHost(const std::string& hosts) {
  // Empty entries are kept: "a,,b" gives three candidates, one of them empty. An empty input gives
  // one empty entry, so the list has at least one element and size() - 1 cannot wrap.
  std::vector<std::string> list;
  for (size_t start = 0;;) {
    size_t comma = hosts.find(',', start);
    // On the last entry comma is npos, and npos - start is still large enough for substr to take
    // the rest of the text.
    list.push_back(hosts.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list[RandIntn(static_cast<uint32_t>(list.size() - 1))];
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Without that, replacing "\n" by "\r\n" would find
  // its own output again and not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

class plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// Connections hold a shared_ptr to this object through shared_from_this, so it must itself be
// owned by a shared_ptr, as PickObfs arranges; StreamConn on a stack object would throw.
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

// Writing and reading each have their own one-way switch, sent_ and recv_; once a switch is set
// and buf_ is drained, calls go straight to the inner connection.
class httpConn final : public net::ConnWrapper {
 public:
  httpConn(net::ConnPtr c, std::shared_ptr<const httpObfs> o) : ConnWrapperOf(std::move(c)), obfs_(std::move(o)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (sent_) co_return co_await conn_->Write(b);
    // The request carries all of b, partly in its path and partly after its head, so success
    // reports b.size() and not the longer length of the request.
    auto req = httpRequest(obfs_->base(), obfs_->post(), b);
    auto w = co_await conn_->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!w) co_return Fail(w.error());
    sent_ = true;
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Bytes that came in with the head go out before anything new is read, which keeps the stream
    // in order. A small b may need several reads to drain them.
    if (off_ < buf_.size()) co_return deliver(b);
    if (recv_) co_return co_await conn_->Read(b);
    // The answer's head may come in pieces: what arrived stays here across reads (one cut by a
    // deadline too) until its blank line, within a bound.
    for (;;) {
      auto tmp = common::pool::Get(kReadBuffer);
      auto n = co_await conn_->Read(tmp.Bytes());
      if (!n) co_return Fail(n.error());
      head_.insert(head_.end(), tmp.data(), tmp.data() + *n);
      std::string_view got(reinterpret_cast<const char*>(head_.data()), head_.size());
      // The search covers all of head_ and not just the new piece, because the blank line may be
      // split between two reads.
      size_t end = got.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (head_.size() > kReadBuffer) co_return Fail("http obfs: response head too long");
        continue;
      }
      recv_ = true;
      // The 4 is the length of the blank-line marker. For "HTTP/1.1 200 OK\r\n\r\nabc", end is 15
      // and buf_ starts at 19 with "abc".
      buf_.assign(head_.begin() + static_cast<ptrdiff_t>(end + 4), head_.end());
      head_ = {};
      off_ = 0;
      // The head ended exactly with this piece, so there is nothing to deliver yet; reading on
      // avoids a result of 0 bytes.
      if (buf_.empty()) co_return co_await conn_->Read(b);
      co_return deliver(b);
    }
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
  std::vector<uint8_t> head_;  // the answer's head so far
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
    auto turn = co_await turn_.Take();
    if (!turn) co_return Fail(turn.error());
    // Held bytes count as written: the caller sees b.size() although they leave later, with the
    // flush in Read.
    Result<size_t> r = b.size();
    if (raw_) {
      r = co_await conn_->Write(b);
    } else {
      held_.insert(held_.end(), b.begin(), b.end());
      if (!sentHeader_) {
        // Set before the write and under the turn, so that neither a later Write nor the first
        // Read sends a second preamble.
        sentHeader_ = true;
        auto pre = preamble();
        auto w = co_await conn_->Write(pre);
        if (!w) r = Fail(w.error());
      }
    }
    turn_.Give();
    co_return r;
  }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (recv_) co_return co_await conn_->Read(b);
    // The server's own preamble is thrown away. A read that failed took nothing: the preamble
    // is still to come.
    auto tmp = common::pool::Get(kReadBuffer);
    auto first = co_await conn_->Read(tmp.Bytes());
    if (!first) co_return Fail(first.error());
    // From here on reads pass straight through, so the discard and the flush below happen once per
    // connection.
    recv_ = true;
    auto turn = co_await turn_.Take();
    if (!turn) co_return Fail(turn.error());
    std::vector<uint8_t> out;
    // Covers a Read that gets its answer before the caller has written anything: the preamble must
    // still come ahead of all payload.
    if (!sentHeader_) {
      sentHeader_ = true;
      out = preamble();
    }
    out.insert(out.end(), held_.begin(), held_.end());
    held_.clear();
    // Switched while the turn is held. A Write waiting for the turn then finds raw_ set and sends
    // after the flush, so new bytes cannot overtake the held ones.
    raw_ = true;
    Result<size_t> r = 0;
    if (!out.empty()) {
      auto w = co_await conn_->Write(out);
      if (!w) r = Fail(w.error());
    }
    turn_.Give();
    if (!r) co_return Fail(r.error());
    // A read delivers at least one byte: the server's data comes next.
    co_return co_await conn_->Read(b);
  }

 private:
  static std::vector<uint8_t> preamble() {
    size_t n = RandIntn(95);
    // Layout: n + 4 random bytes, then 4 bytes holding the complement of their CRC32, low byte
    // first. With n = 10 the preamble has 18 bytes, the checksum covers bytes 0 to 13 and sits at
    // 14 to 17.
    std::vector<uint8_t> p(n + 8);
    for (size_t i = 0; i < n + 4; ++i) p[i] = static_cast<uint8_t>(RandIntn(255));
    tools::PutU32LE(p.data() + n + 4, ~tools::CRC32({p.data(), n + 4}));
    return p;
  }
  writeTurn turn_;  // the first read's flush and the writer; guards the fields below
  std::vector<uint8_t> held_;
  bool sentHeader_ = false;
  bool raw_ = false;
  bool recv_ = false;
};

class randomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return std::make_shared<randomHeadConn>(std::move(c)); }
};

}  // namespace

namespace {

// The host of the ClientHello: obfs-param, else the server; none for a text ending in a digit.
std::string ticketHost(const Base& base) {
  std::string hosts = base.Param.empty() ? base.Host : base.Param;
  if (!hosts.empty() && std::isdigit(static_cast<unsigned char>(hosts.back()))) return "";
  return pickHost(hosts);
}

// Appends v with the high byte first, as TLS lengths require: 517 becomes 02 05. Higher bits are
// dropped, so v must not exceed 65535.
void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Adds a 5-byte header, made of the application-data type, version 3.3 and the length, and then
// the payload as it is. Three bytes of payload give 17 03 03 00 03 and those three bytes.
void packRecord(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  out.insert(out.end(), {0x17, 0x03, 0x03});
  put16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// The client id is drawn once per plugin object and shared by its connections. It goes out as the
// session id of the ClientHello and is also part of the HMAC key, so both uses must see the same
// value.
class tls12Ticket final : public Obfs, public std::enable_shared_from_this<tls12Ticket> {
 public:
  explicit tls12Ticket(Base base) : base_(std::move(base)) {
    for (auto& b : clientID_) b = static_cast<uint8_t>(RandIntn(255));
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const Base& base() const { return base_; }
  const std::array<uint8_t, 32>& clientID() const { return clientID_; }
  // The first 10 bytes of HMAC-SHA1 keyed with the key and the client id.
  std::array<uint8_t, 10> hmac(std::span<const uint8_t> data) const {
    // Works on a copy, so that the id is not appended to the stored key again with each call.
    std::vector<uint8_t> key = base_.Key;
    key.insert(key.end(), clientID_.begin(), clientID_.end());
    auto full = tools::HmacSHA1(key, data);
    std::array<uint8_t, 10> out{};
    std::copy(full.begin(), full.begin() + 10, out.begin());
    return out;
  }

 private:
  Base base_;
  std::array<uint8_t, 32> clientID_{};
};

// status_ goes from 0 (nothing sent) to 1 (ClientHello sent, payload queued in sendBuf_) to 8
// (records flow directly). The first Write starts the handshake, even with an empty span, and Read
// completes it, so a Read on its own sends no hello and just waits for the peer.
class tls12TicketConn final : public net::ConnWrapper {
 public:
  tls12TicketConn(net::ConnPtr c, std::shared_ptr<const tls12Ticket> t)
      : ConnWrapperOf(std::move(c)), t_(std::move(t)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto turn = co_await turn_.Take();
    if (!turn) co_return Fail(turn.error());
    auto r = co_await write(b);
    turn_.Give();
    co_return r;
  }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      // Decoded payload is handed out before more is read. A pass that yields no payload, such as
      // the handshake or half a record, goes round the loop again instead of returning 0.
      if (off_ < decoded_.size()) {
        size_t n = std::min(b.size(), decoded_.size() - off_);
        std::memcpy(b.data(), decoded_.data() + off_, n);
        off_ += n;
        if (off_ == decoded_.size()) {
          decoded_.clear();
          off_ = 0;
        }
        co_return n;
      }
      auto tmp = common::pool::Get(kReadBuffer);
      auto n = co_await conn_->Read(tmp.Bytes());
      if (!n) co_return Fail(n.error());
      if (!established_) {
        // The server's flight (ServerHello, ChangeCipherSpec, Finished) may come in pieces: it is
        // gathered across reads, within a bound, and checked once whole.
        flight_.insert(flight_.end(), tmp.data(), tmp.data() + *n);
        const size_t whole = flightLength();
        if (whole == 0) {
          if (flight_.size() > kReadBuffer) co_return Fail("tls1.2_ticket_auth too long handshake");
          continue;
        }
        std::vector<uint8_t> flight(flight_.begin(), flight_.begin() + static_cast<ptrdiff_t>(whole));
        // Bytes after the third record already belong to the data stream; they are kept here as
        // the start of the first application records.
        under_.assign(flight_.begin() + static_cast<ptrdiff_t>(whole), flight_.end());
        flight_ = {};
        auto st = co_await acceptServer(flight);
        if (!st) co_return Fail(st.error());
        if (under_.empty()) continue;
      } else {
        under_.insert(under_.end(), tmp.data(), tmp.data() + *n);
      }
      size_t pos = 0;
      // Takes each whole record in under_. With 12 bytes, a record of 5 + 4 and then 3 more, the
      // first pass moves 4 bytes to decoded_ and sets pos to 9; the remaining 3 wait for the next
      // read.
      while (under_.size() - pos > 5) {
        if (under_[pos] != 0x17 || under_[pos + 1] != 0x03 || under_[pos + 2] != 0x03) {
          under_.clear();
          co_return Fail("tls1.2_ticket_auth incorrect magic number");
        }
        size_t len = size_t{under_[pos + 3]} << 8 | under_[pos + 4];
        // The record's tail has not arrived: header and partial payload stay in under_, and its
        // header is parsed again after the next read.
        if (under_.size() - pos < 5 + len) break;
        decoded_.insert(decoded_.end(), under_.begin() + static_cast<ptrdiff_t>(pos + 5),
                        under_.begin() + static_cast<ptrdiff_t>(pos + 5 + len));
        pos += 5 + len;
      }
      // Consumed records are removed in one go after the loop, as erasing inside it would shift
      // the buffer for every record and make pos wrong.
      under_.erase(under_.begin(), under_.begin() + static_cast<ptrdiff_t>(pos));
    }
  }

 private:
  // The caller must hold the turn, since this reads and changes status_ and sendBuf_.
  Task<Result<size_t>> write(std::span<const uint8_t> b) {
    if (status_ == 8) {
      size_t total = b.size();
      std::vector<uint8_t> out;
      // Long writes are cut at random sizes until 2048 bytes or fewer remain, which form the last
      // record. For 5000 bytes and a first piece of 3000, the other 2000 go out as one record. The
      // min matters when the size drawn exceeds what is left.
      while (b.size() > 2048) {
        size_t piece = std::min<size_t>(b.size(), 100 + RandIntn(4095));
        packRecord(out, b.first(piece));
        b = b.subspan(piece);
      }
      if (!b.empty()) packRecord(out, b);
      auto w = co_await conn_->Write(out);
      if (!w) co_return Fail(w.error());
      co_return total;
    }
    // Before the handshake is done, payload is stored already packed, so acceptServer can append
    // sendBuf_ to its own records unchanged.
    if (!b.empty()) packRecord(sendBuf_, b);
    if (status_ == 1) co_return b.size();
    // Set before the hello is written, so later calls only add to the queue and the hello is not
    // sent twice.
    status_ = 1;
    auto hello = clientHello();
    auto w = co_await conn_->Write(hello);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // The length of the server's flight once its three records are all in flight_, else 0. What
  // is not a handshake or change-cipher-spec record is not waited for: all of it is checked as
  // it stands (and fails the check).
  size_t flightLength() const {
    size_t pos = 0;
    for (int record = 0; record < 3; ++record) {
      // pos cannot exceed flight_.size() here, because the check at the end of each round returns
      // first; the unsigned subtraction therefore does not wrap.
      if (flight_.size() - pos < 3) return 0;
      if ((flight_[pos] != 0x16 && flight_[pos] != 0x14) || flight_[pos + 1] != 0x03) return flight_.size();
      if (flight_.size() - pos < 5) return 0;
      // Steps over the 5-byte header and the length it states. Records with bodies of 80, 1 and 32
      // bytes move pos to 85, 91 and 128, and 128 is returned once that many bytes are in.
      pos += 5 + (size_t{flight_[pos + 3]} << 8 | flight_[pos + 4]);
      if (pos > flight_.size()) return 0;
    }
    return pos;
  }

  // The server's first flight: its random and the whole flight carry our HMACs.
  Task<Status> acceptServer(std::span<const uint8_t> flight) {
    // The minimum keeps the fixed offsets below, which reach up to byte 43, and the trailing 10
    // bytes inside the flight.
    if (flight.size() < 76) co_return Fail("tls1.2_ticket_auth too short data");
    // Offset 11 skips the record header (5), the handshake header (4) and the version (2). The
    // 32-byte random that starts there is 22 bytes followed by their 10-byte HMAC at 33, the same
    // layout clientHello uses for its own random.
    auto randomMac = t_->hmac(flight.subspan(11, 22));
    auto flightMac = t_->hmac(flight.first(flight.size() - 10));
    if (CRYPTO_memcmp(randomMac.data(), flight.data() + 33, 10) != 0 ||
        CRYPTO_memcmp(flightMac.data(), flight.data() + flight.size() - 10, 10) != 0) {
      co_return Fail("tls1.2_ticket_auth hmac verifying failed");
    }
    // The turn is held from building the answer until it is written. A concurrent Write either
    // queues its records before this point, and they are sent here, or runs afterwards with
    // status_ 8 and follows them.
    auto turn = co_await turn_.Take();
    if (!turn) co_return Fail(turn.error());
    // ChangeCipherSpec, a Finished of random bytes and our HMAC, then the records held back.
    std::vector<uint8_t> out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    size_t at = out.size();
    out.resize(at + 22);
    tools::RandBytes({out.data() + at, 22});
    auto mac = t_->hmac(out);
    out.insert(out.end(), mac.begin(), mac.end());
    out.insert(out.end(), sendBuf_.begin(), sendBuf_.end());
    sendBuf_.clear();
    status_ = 8;
    auto w = co_await conn_->Write(out);
    established_ = true;
    turn_.Give();
    if (!w) co_return Fail(w.error());
    co_return Status{};
  }

  std::vector<uint8_t> clientHello() const {
    std::string host = ticketHost(t_->base());
    // Extensions are built first because their total length precedes them in the body. Each is a
    // type, a length and content, so a change to the content of one of the fixed lists needs its
    // length bytes changed too.
    std::vector<uint8_t> ext;
    ext.insert(ext.end(), {0xff, 0x01, 0x00, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x00});
    // Three nested lengths for the server name: the extension, the list and the name. For
    // "example.com" (11 bytes) they are 16, 14 and 11. An empty host still produces the extension,
    // with 5, 3 and 0.
    put16(ext, host.size() + 5);
    put16(ext, host.size() + 3);
    ext.push_back(0x00);
    put16(ext, host.size());
    ext.insert(ext.end(), host.begin(), host.end());
    ext.insert(ext.end(), {0x00, 0x17, 0x00, 0x00});
    // The ticket is random filler whose length is a multiple of 16 and at least 128 bytes.
    size_t ticket = 16 * (8 + RandIntn(16));
    ext.insert(ext.end(), {0x00, 0x23});
    put16(ext, ticket);
    size_t at = ext.size();
    ext.resize(at + ticket);
    tools::RandBytes({ext.data() + at, ticket});
    ext.insert(ext.end(), {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                           0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    ext.insert(ext.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x12, 0x00, 0x00});
    ext.insert(ext.end(), {0x75, 0x50, 0x00, 0x00});
    ext.insert(ext.end(), {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
    ext.insert(ext.end(), {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

    std::vector<uint8_t> body = {0x03, 0x03};
    uint8_t random[32];
    auto now = std::chrono::duration_cast<std::chrono::seconds>(common::clock::WallNow().time_since_epoch()).count();
    // The random is 4 bytes of Unix time, high byte first, then 18 random bytes and the 10-byte
    // HMAC of those 22, which fills all 32. The HMAC must come last, since it covers the other
    // two.
    random[0] = static_cast<uint8_t>(now >> 24);
    random[1] = static_cast<uint8_t>(now >> 16);
    random[2] = static_cast<uint8_t>(now >> 8);
    random[3] = static_cast<uint8_t>(now);
    tools::RandBytes({random + 4, 18});
    auto mac = t_->hmac({random, 22});
    std::copy(mac.begin(), mac.end(), random + 22);
    body.insert(body.end(), random, random + 32);
    // Length of the session id that follows; it must match the 32 bytes of clientID.
    body.push_back(0x20);
    body.insert(body.end(), t_->clientID().begin(), t_->clientID().end());
    body.insert(body.end(), {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0,
                             0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a});
    body.insert(body.end(), {0x01, 0x00});
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());

    std::vector<uint8_t> out = {0x16, 0x03, 0x01};
    // The record length counts the 4-byte handshake header as well, while the handshake length
    // does not: a body of 500 bytes gives 504 and 500. The handshake length is three bytes wide,
    // hence the zero after the type 0x01.
    put16(out, body.size() + 4);
    out.insert(out.end(), {0x01, 0x00});
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  std::shared_ptr<const tls12Ticket> t_;
  writeTurn turn_;  // the writer and the reader's handshake write; guards status_ and sendBuf_
  int status_ = 0;
  bool established_ = false;  // read side only
  std::vector<uint8_t> sendBuf_, decoded_, under_;
  std::vector<uint8_t> flight_;  // the server's flight so far (read side only)
  size_t off_ = 0;
};

net::ConnPtr tls12Ticket::StreamConn(net::ConnPtr c) const {
  return std::make_shared<tls12TicketConn>(std::move(c), shared_from_this());
}

}  // namespace

ObfsPtr newTLS12Ticket(const Base& base) { return std::make_shared<tls12Ticket>(base); }

std::string httpRequest(const Base& base, bool post, std::span<const uint8_t> payload) {
  size_t head = payload.size();
  // A short payload goes into the path whole; a longer one is split at a random point. With IVSize
  // 16 the split starts above 110 bytes: for 500 bytes and a draw of 20, 66 go into the path and
  // 434 follow the head. The first comparison keeps the subtraction in the second from wrapping.
  if (payload.size() > base.IVSize + 30 && payload.size() - (base.IVSize + 30) > 64) {
    head = base.IVSize + 30 + RandIntn(64);
  }
  std::string hosts = base.Host, custom;
  if (!base.Param.empty()) {
    // Text before '#' is the host list, and text after it replaces the default header fields.
    // "a.com,b.com#X-A: 1" picks one of two hosts and sends X-A.
    size_t hash = base.Param.find('#');
    if (hash != std::string::npos) {
      hosts = base.Param.substr(0, hash);
      custom = base.Param.substr(hash + 1);
      // Real newlines are converted before the two-character sequence of backslash and n. In the
      // other order, the line breaks made from that sequence would be matched again and gain a
      // second carriage return.
      replaceAll(custom, "\n", "\r\n");
      replaceAll(custom, "\\n", "\r\n");
    } else {
      hosts = base.Param;
    }
  }
  const std::string host = pickHost(hosts);

  std::string start = post ? "POST /" : "GET /";
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < head; ++i) {
    // Every byte is escaped, including those a URL would allow, so the path has three characters
    // per byte: 0x2f becomes "%2f".
    start += '%';
    start += hex[payload[i] >> 4];
    start += hex[payload[i] & 15];
  }
  start += " HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> fields{
      {"Host", base.Port != 80 ? host + ":" + std::to_string(base.Port) : host}};
  if (!custom.empty()) {
    // The parameter's own header lines, "Name: value" each.
    for (size_t at = 0; at < custom.size();) {
      // The last line may have no line break; end is then the end of the text, and at moves past
      // it, which ends the loop.
      size_t end = std::min(custom.find("\r\n", at), custom.size());
      std::string_view line(custom.data() + at, end - at);
      at = end + 2;
      // An empty field line would look like the end of the head, so blank lines are dropped.
      if (line.empty()) continue;
      // A line without a colon becomes a field name with an empty value.
      size_t colon = std::min(line.find(':'), line.size());
      std::string_view value = colon < line.size() ? line.substr(colon + 1) : std::string_view();
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  } else {
    fields.emplace_back("User-Agent", common::convert::RandomBrowserAgent());
    fields.emplace_back("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    fields.emplace_back("Accept-Language", "en-US,en;q=0.8");
    fields.emplace_back("Accept-Encoding", "gzip, deflate");
    if (post) {
      static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      std::string type = "multipart/form-data; boundary=";
      // sizeof chars is 63 with the terminator, so the argument is 61, the index of the last
      // character.
      for (int i = 0; i < 32; ++i) type += chars[RandIntn(sizeof chars - 2)];
      fields.emplace_back("Content-Type", std::move(type));
    }
    fields.emplace_back("DNT", "1");
    fields.emplace_back("Connection", "keep-alive");
  }
  std::string req = component::http::WriteHead(start, fields);
  // The part of the payload that did not fit in the path follows the head unencoded; it is empty
  // when the whole payload was escaped.
  req.append(reinterpret_cast<const char*>(payload.data()) + head, payload.size() - head);
  return req;
}

// Names must match exactly. The int is the overhead that goes with the plugin: 5 for the TLS
// names, equal to the header packRecord puts before each record, and 0 for the others. Both TLS
// names give the same plugin.
Result<std::pair<ObfsPtr, int>> PickObfs(std::string_view name, const Base& base) {
  if (name == "plain") return std::pair<ObfsPtr, int>{std::make_shared<plain>(), 0};
  if (name == "http_simple") return std::pair<ObfsPtr, int>{std::make_shared<httpObfs>(base, false), 0};
  if (name == "http_post") return std::pair<ObfsPtr, int>{std::make_shared<httpObfs>(base, true), 0};
  if (name == "random_head") return std::pair<ObfsPtr, int>{std::make_shared<randomHead>(), 0};
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth") {
    return std::pair<ObfsPtr, int>{newTLS12Ticket(base), 5};
  }
  return Fail(Errorf("Obfs %s not supported", name));
}

}  // namespace core::transport::ssr::obfs

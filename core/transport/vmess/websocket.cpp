/*
 * Turns a stream, with TLS on top when asked, into a WebSocket client connection whose reads and
 * writes look like a plain byte stream. The dial sends an HTTP upgrade request and checks the
 * answer, then hands back a connection that masks outgoing frames and strips the headers of
 * incoming ones. With early data enabled the dial is put off: a wrapper waits for the first write,
 * carries its leading bytes inside the upgrade request, then forwards everything to the real
 * connection. The reader that parses the HTTP answer also reads the frames, so bytes received
 * behind the answer are kept.
 */
#include "core/transport/vmess/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <openssl/sha.h>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/bufio.hpp"
#include "core/common/net/websocket.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/mutex.hpp"
#include "core/common/task/waitlist.hpp"
#include "core/component/http/http.hpp"
#include "core/component/tls/fingerprint.hpp"
#include "core/component/tls/handshake.hpp"
#include "core/transport/vmess/httphead.hpp"
#include "core/transport/vmess/random.hpp"

namespace core::transport::vmess {

namespace asio = boost::asio;
namespace errors = common::errors;
namespace task = common::task;
namespace tls = component::tls;
using common::net::BufferedReader;
using common::net::Deadline;
namespace pool = common::pool;

const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

namespace {

// One deadline for the whole set-up: the TLS handshake, the upgrade request and its answer share
// these 8 seconds.
constexpr auto kHandshakeLimit = std::chrono::seconds(8);
constexpr auto kCloseLimit = std::chrono::seconds(5);
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Opcodes from kClose upwards are control frames; nextFrame relies on that order to tell them from
// data frames.
enum Opcode : uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// The value the server must return in Sec-WebSocket-Accept: base64 of the SHA-1 of the key text,
// as sent, followed by the fixed GUID. The 20-byte digest gives 28 characters.
std::string acceptKey(std::string_view key) {
  std::string in(key);
  in += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return common::base64::Encode({reinterpret_cast<const char*>(digest), sizeof digest}, common::base64::StdEncoding);
}

// Looks for token as a whole element of a comma-separated header value, ignoring case and blanks
// around it: "keep-alive, Upgrade" contains "upgrade", "upgraded" does not. Only the value is
// lowered, so token must be passed in lower case.
bool containsToken(std::string_view value, std::string_view token) {
  size_t pos = 0;
  // With "<=" an empty value or a trailing comma still gives one empty element; after the last
  // element pos is size + 1, which ends the loop.
  while (pos <= value.size()) {
    size_t end = value.find(',', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(pos, end - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) { return std::tolower(a) == b; })) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// Go's url.QueryEscape: unreserved bytes stay, a space becomes "+", the rest "%XX".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7F valid for isalnum and keeps the table index within 0
  // to 15: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The whole text must be a number that fits an int: "2048" and "+2048" give 2048, while "", "12a"
// and an overflowing value give nothing. from_chars does not take a leading plus, so it is removed
// first.
std::optional<int> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string urlHost(const WebsocketConfig& cfg) {
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and "80" give "[::1]:80".
  if (cfg.Host.find(':') != std::string::npos) return "[" + cfg.Host + "]:" + cfg.Port;
  return cfg.Host + ":" + cfg.Port;
}

}  // namespace

// Writes the header of a final, masked frame and returns its length: 6, 8 or 14 bytes, for which
// out must have room. A payload of 300 bytes (0x012C) gives the length bytes FE 01 2C, where FE is
// the mask bit plus the marker 126. The key follows with its low byte first, so 0x04030201 goes
// out as 01 02 03 04.
size_t PutClientFrameHeader(std::span<uint8_t> out, uint64_t n, uint32_t key, uint8_t opcode) {
  size_t h = 0;
  out[h++] = static_cast<uint8_t>(0x80 | opcode);
  if (n <= 125) {
    out[h++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out[h++] = 0xFE;
    out[h++] = static_cast<uint8_t>(n >> 8);
    out[h++] = static_cast<uint8_t>(n);
  } else {
    out[h++] = 0xFF;
    for (int i = 7; i >= 0; --i) out[h++] = static_cast<uint8_t>(n >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) out[h++] = static_cast<uint8_t>(key >> (8 * i));
  return h;
}

namespace {

// Must agree with what PutClientFrameHeader writes, because WriteBuffer prepends exactly this many
// bytes: 2, 4 or 10 for the length part plus 4 for the key.
size_t frameHeaderSize(uint64_t n) { return n <= 125 ? 6 : n <= 0xFFFF ? 8 : 14; }

// The connection after the handshake.
class WebsocketConn final : public net::Conn,
                            public net::WithUpstream,
                            public net::ExtendedWriter,
                            public std::enable_shared_from_this<WebsocketConn> {
 public:
  explicit WebsocketConn(net::ConnPtr raw) : raw_(std::move(raw)), reader_(*raw_), remote_(raw_->RemoteAddr()) {}
  // A connection dropped without Close sends no close frame; only the stream beneath is closed.
  ~WebsocketConn() override { (void)raw_->Close(); }

  // The handshake reads the HTTP answer through this reader, so frames that arrive in the same
  // segment are still there for the first Read.
  BufferedReader& Reader() { return reader_; }

  // Returns at most the rest of the current data frame: a 10-byte frame read with a 4-byte buffer
  // comes out as 4, 4 and 2. Control frames and empty data frames make the loop go on to the next
  // header, so they never show up as a read. rmu_ is held across the waits, which keeps a second
  // reader out of a half-read frame.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto self = shared_from_this();
    auto held = co_await rmu_.Lock();
    if (!held) co_return Fail(held.error());
    for (;;) {
      if (closed_.load()) co_return Fail(errors::ErrClosed);
      // Once the server's close frame has been seen, this and all later reads end with the stored
      // EOF without touching the stream.
      if (ended_) co_return Fail(*ended_);
      if (remaining_ > 0) {
        auto n = co_await reader_.Read(buf.first(std::min<uint64_t>(buf.size(), remaining_)));
        if (!n) co_return Fail(fail(n.error()));
        remaining_ -= *n;
        co_return *n;
      }
      if (auto st = co_await nextFrame(); !st) co_return Fail(fail(st.error()));
    }
  }

  // Sends buf as a single frame, with wmu_ held until its last chunk so that no pong or close
  // frame lands in the middle. An empty write sends nothing.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto self = shared_from_this();
    auto held = co_await wmu_.Lock();
    if (!held) co_return Fail(held.error());
    if (closed_.load()) co_return Fail(errors::ErrClosed);
    // One frame; the payload is masked into pooled chunks, the key running on across them.
    constexpr size_t kChunk = 32 * 1024;
    const uint32_t key = MaskKey();
    pool::Buffer chunk = pool::Get(static_cast<int64_t>(std::min(buf.size() + kWebsocketHeadroom, kChunk)));
    // The header shares the first chunk with the payload. For 40000 bytes and a 32768-byte chunk,
    // the first raw write holds 8 header and 32760 payload bytes, the second the remaining 7240.
    size_t used = PutClientFrameHeader(chunk.Bytes(), buf.size(), key);
    uint32_t k = key;
    size_t off = 0;
    while (off < buf.size()) {
      size_t n = std::min(chunk.size() - used, buf.size() - off);
      std::memcpy(chunk.data() + used, buf.data() + off, n);
      // The returned key is turned to fit the next payload byte; starting again from key would
      // mask wrongly after a chunk whose payload length is not a multiple of four.
      k = common::net::MaskWebSocket(k, {chunk.data() + used, n});
      off += n;
      const std::span<const uint8_t> out(chunk.data(), used + n);
      auto w = co_await raw_->Write(out);
      if (!w) co_return Fail(fail(w.error()));
      used = 0;
    }
    co_return buf.size();
  }

  size_t FrontHeadroom() const override { return kWebsocketHeadroom; }

  // Sends b without a copy when there is room in front of it, for example 8 bytes for a 200-byte
  // payload; with less room it falls back to Write. The payload is masked in place, so the
  // caller's bytes are changed even if the write then fails.
  Task<Result<size_t>> WriteBuffer(net::HeadroomBuffer b) override {
    // Taken before the header is prepended, since the result must count payload bytes only.
    const size_t n = b.Size();
    if (b.Headroom() < frameHeaderSize(n)) co_return co_await Write(b.Bytes());
    auto self = shared_from_this();
    const uint32_t key = MaskKey();
    common::net::MaskWebSocket(key, b.Bytes());
    auto head = b.Prepend(frameHeaderSize(n));
    PutClientFrameHeader(head, n, key);
    auto held = co_await wmu_.Lock();
    if (!held) co_return Fail(held.error());
    if (closed_.load()) co_return Fail(errors::ErrClosed);
    auto w = co_await raw_->Write(b.Bytes());
    if (!w) co_return Fail(fail(w.error()));
    co_return n;
  }

  // Wakes pending reads at once, then sends the close frame (bounded) and closes the stream.
  Status Close() override {
    // Only the first call acts. The read deadline set next lies one nanosecond after the epoch,
    // because a zero deadline means none: it is long past and so ends a pending read.
    if (closed_.exchange(true)) return {};
    (void)raw_->SetReadDeadline(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(1)));
    // Close is not a coroutine and cannot wait for the write lock, so the rest runs as its own
    // task, with a shared pointer keeping the object alive until the stream is closed.
    task::Spawn(raw_->GetExecutor(), sendCloseAndShut(shared_from_this()), "websocket close");
    return {};
  }
  // WebSocket has no half-close: a close frame would end both directions.
  Status CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(Deadline t) override {
    if (auto st = raw_->SetReadDeadline(t); !st) return st;
    return raw_->SetWriteDeadline(t);
  }
  Status SetReadDeadline(Deadline t) override { return raw_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return raw_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return raw_->GetExecutor(); }
  net::ConnPtr Upstream() const override { return raw_; }
  net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }

 private:
  // After Close a pending read fails because of the forced deadline; callers get ErrClosed in
  // place of that side effect.
  Error fail(const Error& e) const { return closed_.load() ? errors::ErrClosed : e; }

  // A control frame of our own (pong, close) under the write lock.
  Task<Status> writeControl(uint8_t opcode, std::span<const uint8_t> payload) {
    // Sized for the longest control payload, 125 bytes; callers must not pass more. nextFrame
    // calls this with rmu_ held, so the order is rmu_ then wmu_. The write paths take wmu_ alone
    // and must not take rmu_ while holding it, or the two could deadlock.
    std::array<uint8_t, kWebsocketHeadroom + 125> frame{};
    const uint32_t key = MaskKey();
    size_t h = PutClientFrameHeader(frame, payload.size(), key, opcode);
    std::memcpy(frame.data() + h, payload.data(), payload.size());
    common::net::MaskWebSocket(key, {frame.data() + h, payload.size()});
    auto held = co_await wmu_.Lock();
    if (!held) co_return Fail(held.error());
    const std::span<const uint8_t> out(frame.data(), h + payload.size());
    auto w = co_await raw_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return Status{};
  }

  static Task<void> sendCloseAndShut(std::shared_ptr<WebsocketConn> self) {
    // A single point in time bounds both the wait for the lock and the write of the frame, so
    // together they take 5 seconds at most. The write deadline also ends a stalled Write that
    // still holds the lock.
    const auto limit = std::chrono::steady_clock::now() + kCloseLimit;
    // Skipped when the read side has already answered the server's close frame, so at most one
    // close frame goes out.
    if (!self->closeSent_.exchange(true)) {
      (void)self->raw_->SetWriteDeadline(limit);
      static constexpr uint8_t kNormal[] = {0x03, 0xE8};  // 1000, no reason
      // If the lock is not obtained in time the close frame is left out, but the stream is closed
      // all the same.
      auto held = co_await self->wmu_.Lock(limit);
      if (held) {
        std::array<uint8_t, 8> frame{};
        const uint32_t key = MaskKey();
        size_t h = PutClientFrameHeader(frame, 2, key, kClose);
        std::memcpy(frame.data() + h, kNormal, 2);
        common::net::MaskWebSocket(key, {frame.data() + h, 2});
        const std::span<const uint8_t> out(frame.data(), h + 2);
        (void)co_await self->raw_->Write(out);
      }
    }
    (void)self->raw_->Close();
  }

  // The first n bytes of the frame being read, left in the buffer: a read cut short inside a
  // header leaves what came of it there, and the next read parses the header from its start.
  Task<Result<std::span<const uint8_t>>> peekHead(size_t n) {
    auto p = co_await reader_.Peek(n);
    if (p.data.size() >= n) co_return p.data.first(n);
    const Error e = p.err.value_or(errors::ErrUnexpectedEOF);
    // EOF with nothing buffered is passed on as it is, while EOF after part of a frame, say 2 of 4
    // header bytes, becomes ErrUnexpectedEOF so that a cut-off frame does not look like a normal
    // end.
    co_return Fail(!p.data.empty() && e == errors::ErrEOF ? errors::ErrUnexpectedEOF : e);
  }

  // Reads the next frame header and handles control frames; data frames set remaining_.
  Task<Status> nextFrame() {
    // Nothing is discarded until the header, or the whole control frame, is present and checked. A
    // read that times out half-way therefore loses no bytes and the next one starts at the same
    // frame.
    auto h = co_await peekHead(2);
    if (!h) co_return Fail(h.error());
    const bool fin = (*h)[0] & 0x80;
    const uint8_t opcode = (*h)[0] & 0x0F;
    if ((*h)[0] & 0x70) co_return Fail("websocket: bad frame: reserved bits set");
    if ((*h)[1] & 0x80) co_return Fail("websocket: bad frame: masked by the server");
    uint64_t len = (*h)[1] & 0x7F;
    // A 7-bit length of 126 is followed by 2 length bytes and 127 by 8, which makes a header of 4
    // or 10 bytes. Server frames carry no mask key.
    const size_t headLen = len == 126 ? 4 : len == 127 ? 10 : 2;
    if (headLen > 2) {
      auto e = co_await peekHead(headLen);
      if (!e) co_return Fail(e.error());
      len = 0;
      // The peek starts at the frame's first byte again, so the two fixed bytes are skipped. The
      // length is big-endian: 01 2C gives 300.
      for (uint8_t b : e->subspan(2)) len = (len << 8) | b;
    }
    if (opcode >= kClose) {
      // Control frames: whole, short, and answered here.
      if (!fin || len > 125) co_return Fail("websocket: bad frame: invalid control frame");
      auto whole = co_await peekHead(headLen + len);
      if (!whole) co_return Fail(whole.error());
      // The payload is copied out because the peeked span points into the reader's buffer, which
      // the discard below gives up.
      std::array<uint8_t, 125> payload{};
      std::span<uint8_t> p(payload.data(), len);
      std::copy_n(whole->begin() + static_cast<ptrdiff_t>(headLen), len, p.begin());
      if (auto d = co_await reader_.Discard(headLen + len); !d) co_return Fail(d.error());
      if (opcode == kPing) {
        // A pong returns the ping's payload. It goes out from within Read, so pings are answered
        // only while someone is reading, and after any Write in progress has finished its frame.
        if (auto st = co_await writeControl(kPong, p); !st) co_return st;
      } else if (opcode == kClose) {
        // Set before the reply, so the stream counts as ended even if the reply cannot be sent.
        // The reply repeats at most the 2-byte status code and drops the reason text.
        ended_ = errors::ErrEOF;
        if (!closeSent_.exchange(true)) (void)co_await writeControl(kClose, p.first(std::min<size_t>(len, 2)));
      } else if (opcode != kPong) {
        co_return Fail(Sprintf("websocket: bad frame: unknown opcode %d", int(opcode)));
      }
      co_return Status{};
    }
    if (opcode != kContinuation && opcode != kText && opcode != kBinary) {
      co_return Fail(Sprintf("websocket: bad frame: unknown opcode %d", int(opcode)));
    }
    // A continuation is valid only inside an unfinished message, and a text or binary frame only
    // outside one; both mismatches end here. Control frames between the fragments returned earlier
    // and leave inMessage_ alone.
    if ((opcode == kContinuation) != inMessage_) co_return Fail("websocket: bad frame: unexpected continuation");
    if (len > kMaxFramePayload) {
      co_return Fail(Sprintf("websocket: frame of %d bytes exceeds the limit of %d", len, kMaxFramePayload));
    }
    if (auto d = co_await reader_.Discard(headLen); !d) co_return Fail(d.error());
    // A frame without the final bit leaves the message open for continuations. Text and binary are
    // not told apart further on, and Read joins the fragments into one run of bytes.
    inMessage_ = !fin;
    remaining_ = len;
    co_return Status{};
  }

  // Must stay declared before reader_ and remote_: members are initialised in this order and both
  // are built from raw_.
  net::ConnPtr raw_;
  BufferedReader reader_;
  net::Addr remote_;
  // rmu_ allows one reader at a time, wmu_ one frame at a time. They are separate so that a
  // blocked read does not hold up writes.
  task::AsyncMutex rmu_, wmu_;
  std::atomic<bool> closed_{false};
  // Shared by the reading side and the closing task; whichever sets it first sends the close
  // frame.
  std::atomic<bool> closeSent_{false};
  // Read state, under rmu_.
  uint64_t remaining_ = 0;
  bool inMessage_ = false;
  std::optional<Error> ended_;
};

// Runs the handshake over conn; conn's deadlines bound it and are cleared afterwards.
// g++ 12 takes this coroutine's frame allocation, once inlined, for a mismatched one; the
// warning is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<net::ConnPtr>> streamWebsocketConn(net::ConnPtr conn, WebsocketConfig cfg,
                                               std::optional<std::string> early) {
  const std::string hostPort = urlHost(cfg);
  auto dialError = [&](const std::string& why) { return Error(Sprintf("dial %s error: %s", hostPort, why)); };
  // Every failure past this point goes through here, so the caller never gets an error with conn
  // still open.
  auto fail = [&](Error e) {
    (void)conn->Close();
    return Fail(std::move(e));
  };
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + kHandshakeLimit);

  // The stream the HTTP exchange runs on: conn itself, or the TLS session that replaces it below.
  net::ConnPtr raw = conn;
  if (cfg.TLS) {
    tls::Config tc = cfg.TLSConfig;
    // Without an explicit name the certificate is checked against, and the hello names, the
    // WebSocket host.
    if (tc.ServerName.empty()) tc.ServerName = cfg.Host;
    if (auto id = tls::GetFingerprint(cfg.ClientFingerprint)) {
      // The browser profile with its ALPN list reduced to "http/1.1".
      auto u = tls::UClient(conn, tc, *id);
      if (!u) co_return fail(dialError(u.error().Message()));
      if (auto st = co_await (*u)->WebsocketHandshake(); !st) co_return fail(dialError(st.error().Message()));
      raw = *u;
    } else {
      const task::Context bg = task::Context::Background();
      const std::string standard;  // no profile: the standard client with tc's own ALPN list
      auto c = co_await tls::HandshakeClient(bg, conn, tc, standard);
      if (!c) co_return fail(dialError(c.error().Message()));
      raw = *c;
    }
  }

  std::string key(16, '\0');
  for (auto& c : key) c = static_cast<char>(Rand64());
  // The 16 random bytes become 24 characters. This text, not the raw bytes, is what is sent and
  // later fed to acceptKey.
  key = common::base64::Encode(key, common::base64::StdEncoding);
  auto request = detail::BuildUpgradeRequest(cfg, key, early ? &*early : nullptr);
  if (!request) co_return fail(request.error());

  // Created before the answer is read, because the answer must go through this object's own
  // reader.
  auto ws = std::make_shared<WebsocketConn>(raw);
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(request->data()), request->size());
  auto w = co_await raw->Write(out);
  if (!w) co_return fail(dialError(w.error().Message()));

  // The answer: "HTTP/1.1 101 ...", then headers up to an empty line, all within 4096 bytes.
  auto status = co_await ReadHeadLine(ws->Reader());
  if (!status) co_return fail(dialError(status.error().Message()));
  std::string_view line = *status;
  // "HTTP/1.1 101" is exactly 12 characters, the shortest status line accepted here.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line.find(' ') == std::string_view::npos) {
    co_return fail(dialError("malformed HTTP response " + common::format::Quote(line)));
  }
  // Starts at the status code, such as "101 Switching Protocols" or "404 Not Found"; a refusal
  // reports it as the reason.
  const std::string statusText(line.substr(line.find(' ') + 1));
  std::string upgrade, connection, accept;
  for (;;) {
    auto h = co_await ReadHeadLine(ws->Reader());
    if (!h) co_return fail(dialError(h.error().Message()));
    if (h->empty()) break;
    auto colon = h->find(':');
    if (colon == std::string::npos) continue;
    // The canonical form makes the comparisons below independent of the server's spelling, and it
    // is why they look for "Sec-Websocket-Accept" with a small "s". If a header is repeated, its
    // last value counts.
    std::string name = component::http::CanonicalHeaderKey(std::string_view(*h).substr(0, colon));
    std::string value = h->substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (name == "Upgrade")
      upgrade = value;
    else if (name == "Connection")
      connection = value;
    else if (name == "Sec-Websocket-Accept")
      accept = value;
  }
  // Status 101 alone is not enough: both upgrade headers must be there and the accept value must
  // match our key, which shows that the answer was made for this request.
  if (statusText.substr(0, 3) != "101" || !containsToken(upgrade, "websocket") ||
      !containsToken(connection, "upgrade") || accept != acceptKey(key)) {
    co_return fail(dialError(statusText));
  }
  (void)conn->SetDeadline({});
  co_return net::ConnPtr(ws);
}
#pragma GCC diagnostic pop

// The connection whose handshake waits for its first write.
class WebsocketWithEarlyDataConn final : public net::Conn,
                                         public net::WithUpstream,
                                         public net::ExtendedWriter,
                                         public net::EarlyConn,
                                         public std::enable_shared_from_this<WebsocketWithEarlyDataConn> {
 public:
  WebsocketWithEarlyDataConn(net::ConnPtr underlay, WebsocketConfig cfg)
      : underlay_(std::move(underlay)), config_(std::move(cfg)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    // The dial and the forwarding are split by the result: a null connection means that dial has
    // already delivered buf, so sending it again would duplicate the data.
    auto c = co_await dialedOrDial(buf);
    if (!c) co_return Fail(c.error());
    if (!*c) co_return buf.size();  // this write ran the dial and carried the bytes
    co_return co_await (*c)->Write(buf);
  }

  size_t FrontHeadroom() const override { return kWebsocketHeadroom; }

  Task<Result<size_t>> WriteBuffer(net::HeadroomBuffer b) override {
    auto self = shared_from_this();
    auto c = co_await dialedOrDial(b.Bytes());
    if (!c) co_return Fail(c.error());
    if (!*c) co_return b.Size();
    // The cast holds because conn_ is only ever set from streamWebsocketConn, which returns a
    // WebsocketConn. It is needed to reach WriteBuffer and keep the write free of copies.
    co_return co_await std::static_pointer_cast<WebsocketConn>(*c)->WriteBuffer(std::move(b));
  }

  // Before the dial there is nothing to read from, so this waits until a writer has dialled, the
  // connection is closed, the read deadline passes or the caller cancels. It never starts the dial
  // itself, so a protocol that reads first would wait here.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    auto cs = co_await asio::this_coro::cancellation_state;
    net::ConnPtr c;
    {
      std::unique_lock lk(changed_.Mutex());
      for (;;) {
        // A connection closed before this call gives ErrClosedPipe when no other read is parked;
        // one closed during the wait gives ErrUnexpectedEOF.
        if (closed_) co_return Fail(waited_ ? errors::ErrUnexpectedEOF : ErrClosedPipe);
        if (conn_) break;
        if (expired(readDeadline_)) co_return Fail(errors::ErrTimeout);
        if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
        waited_ = true;
        // Worked out anew on each pass, because setDeadline wakes this wait so that a changed
        // deadline takes effect at once.
        auto limit = readDeadline_ == Deadline{} ? std::nullopt : std::optional<task::TimePoint>(readDeadline_);
        auto [ec] = co_await changed_.Wait(lk, limit, asio::as_tuple(asio::use_awaitable));
        // The wait returns without the lock, so it is taken again before any state is read. An
        // expired wait is not handled here: the loop goes round and the deadline check reports
        // ErrTimeout.
        lk.lock();
        waited_ = false;
        if (ec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
        if (closed_) co_return Fail(errors::ErrUnexpectedEOF);
      }
      c = conn_;
    }
    co_return co_await c->Read(buf);
  }

  Status Close() override {
    net::ConnPtr c;
    {
      std::lock_guard l(changed_.Mutex());
      if (closed_) return {};
      closed_ = true;
      // While a dial is running conn_ is still null, so the underlay is closed, which makes the
      // handshake in progress fail.
      c = conn_ ? conn_ : underlay_;
      changed_.WakeAll();
    }
    return c->Close();
  }
  Status CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return current()->LocalAddr(); }
  net::Addr RemoteAddr() const override { return current()->RemoteAddr(); }
  // Before the dial the deadlines are kept (a read waiting for the dial honours its own) and
  // handed to the connection once it exists.
  Status SetDeadline(Deadline t) override {
    if (auto st = SetReadDeadline(t); !st) return st;
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(Deadline t) override { return setDeadline(t, true); }
  Status SetWriteDeadline(Deadline t) override { return setDeadline(t, false); }
  task::Executor GetExecutor() const override { return underlay_->GetExecutor(); }
  net::ConnPtr Upstream() const override { return underlay_; }
  net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }
  bool NeedHandshake() const override {
    std::lock_guard l(changed_.Mutex());
    // Stays true while the dial is running and after a failed one; only a finished handshake sets
    // conn_.
    return !conn_;
  }

 private:
  static bool expired(Deadline d) { return d != Deadline{} && d <= std::chrono::steady_clock::now(); }

  net::ConnPtr current() const {
    std::lock_guard l(changed_.Mutex());
    return conn_ ? conn_ : underlay_;
  }

  Status setDeadline(Deadline t, bool read) {
    net::ConnPtr c;
    {
      std::lock_guard l(changed_.Mutex());
      (read ? readDeadline_ : writeDeadline_) = t;
      changed_.WakeAll();
      c = conn_;
    }
    // With no connection yet the stored value is enough, since dial hands it over under the same
    // mutex. A deadline set during the dial is thus either stored in time or applied directly
    // here, never lost. The handshake itself keeps its own time limit.
    if (!c) return {};
    return read ? c->SetReadDeadline(t) : c->SetWriteDeadline(t);
  }

  // The dialled connection; or null after this call dialled with buf (its bytes then went out).
  Task<Result<net::ConnPtr>> dialedOrDial(std::span<const uint8_t> buf) {
    auto cs = co_await asio::this_coro::cancellation_state;
    {
      std::unique_lock lk(changed_.Mutex());
      // The first writer to get here sets dialing_ and leaves the loop; later writers wait until
      // conn_ is set or the connection is closed.
      for (;;) {
        if (closed_) co_return Fail(ErrClosedPipe);
        if (conn_) co_return conn_;
        if (!dialing_) break;
        if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
        auto [ec] = co_await changed_.Wait(lk, std::nullopt, asio::as_tuple(asio::use_awaitable));
        lk.lock();
        // This wait has no time limit, so any error from it is taken as a cancellation.
        if (ec) co_return Fail(errors::ErrCanceled);
      }
      // Never reset: a failed dial closes the whole connection, so waiting writers wake to
      // ErrClosedPipe and none of them dials again.
      dialing_ = true;
    }
    auto st = co_await dial(buf);
    if (!st) co_return Fail(st.error());
    co_return net::ConnPtr();
  }

  Task<Status> dial(std::span<const uint8_t> b) {
    // With MaxEarlyData 2048 and a first write of 3000 bytes, 2048 bytes go into the request as
    // 2731 characters and 952 follow in a frame. The limit is positive here, because
    // StreamWebsocketConn builds this wrapper only then, so the cast cannot wrap round. The URL
    // alphabet without padding suits both a header value and a path.
    const size_t n = std::min(b.size(), static_cast<size_t>(config_.MaxEarlyData));
    std::string early =
        common::base64::Encode({reinterpret_cast<const char*>(b.data()), n}, common::base64::RawURLEncoding);
    auto ws = co_await streamWebsocketConn(underlay_, config_, std::move(early));
    if (!ws) {
      (void)Close();
      co_return Fail(Wrap(ws.error(), "failed to dial WebSocket"));
    }
    net::ConnPtr c = *ws;
    {
      std::lock_guard l(changed_.Mutex());
      // Close ran during the dial and could not see the new connection, so it is closed here and
      // not published.
      if (closed_) {
        (void)c->Close();
        co_return Fail(ErrClosedPipe);
      }
      // Applied before conn_ is set and under the mutex, so that no reader or writer uses the
      // connection without its deadlines.
      if (readDeadline_ != Deadline{}) (void)c->SetReadDeadline(readDeadline_);
      if (writeDeadline_ != Deadline{}) (void)c->SetWriteDeadline(writeDeadline_);
      conn_ = c;
      changed_.WakeAll();
    }
    if (b.size() > n) {
      auto w = co_await c->Write(b.subspan(n));
      if (!w) co_return Fail(w.error());
    }
    co_return Status{};
  }

  net::ConnPtr underlay_;
  WebsocketConfig config_;
  mutable task::WaitList changed_;  // its mutex guards everything below
  net::ConnPtr conn_;
  bool closed_ = false;
  bool dialing_ = false;
  bool waited_ = false;  // a read is parked waiting for the dial
  Deadline readDeadline_{}, writeDeadline_{};
};

}  // namespace

namespace detail {

// Turns the "ed" parameter of the path into early-data settings: "/ws?b=2&ed=2048&a=1" becomes
// "/ws?a=1&b=2" with MaxEarlyData 2048. If the path cannot be parsed, or "ed" is missing, empty or
// no number, cfg stays as it is. A second call finds no "ed" and changes nothing.
void ApplyEarlyDataQuery(WebsocketConfig& cfg) {
  auto u = boost::urls::parse_relative_ref(cfg.Path);
  if (!u) return;
  auto params = u->params();
  auto ed = params.find("ed");
  if (ed == params.end() || (*ed).value.empty()) return;
  auto n = parseDecimal((*ed).value);
  if (!n) return;
  cfg.MaxEarlyData = *n;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // The other parameters, sorted by name (stable: values of one name keep their order).
  std::vector<std::pair<std::string, std::string>> rest;
  for (auto p : params) {
    if (p.key == "ed") continue;
    rest.emplace_back(p.key, p.has_value ? p.value : "");
  }
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : rest) {
    if (!query.empty()) query += '&';
    // The names and values were decoded on the way in and are escaped again here; a parameter
    // without a value comes out as "name=".
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  // u and params are views into cfg.Path, so everything needed from them must be copied before
  // this assignment replaces the text.
  cfg.Path = std::string(u->encoded_path());
  if (!query.empty()) cfg.Path += "?" + query;
}

Result<std::string> BuildUpgradeRequest(const WebsocketConfig& cfg, const std::string& key,
                                        const std::string* earlyData) {
  auto u = boost::urls::parse_relative_ref(cfg.Path);
  if (!u) return Fail(Sprintf("parse url %s error: %s", cfg.Path, u.error().message()));
  std::string target(u->encoded_path());
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  const bool inHeader = !cfg.EarlyDataHeaderName.empty();
  // Without a header name the early data is joined to the path, ahead of the query: "/ws?x=1" with
  // data "aGk" gives "/wsaGk?x=1".
  if (earlyData && !inHeader) target += *earlyData;
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  // A space would split the request line, so it is refused here along with text that
  // ValidHeaderText rejects.
  if (!ValidHeaderText(target) || target.find(' ') != std::string::npos) {
    return Fail(Sprintf("parse url %s error: invalid character in path", cfg.Path));
  }

  std::string host = urlHost(cfg);
  // As an HTTP client does, an empty port leaves the Host header without its colon.
  if (host.ends_with(':')) host.pop_back();
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [name, values] : cfg.Headers) {
    // Only the first value of each configured header is sent, and a name without values is
    // skipped.
    if (values.empty()) continue;
    std::string canon = component::http::CanonicalHeaderKey(name);
    if (!ValidHeaderText(canon) || canon.find(':') != std::string::npos || !ValidHeaderText(values.front())) {
      return Fail(Sprintf("invalid header %q", name));
    }
    if (canon == "Host") {
      // A configured Host replaces the one built from the address and is kept out of extra, so the
      // request has a single Host line. The dial still goes to the given connection.
      host = values.front();
      continue;
    }
    extra.emplace_back(std::move(canon), values.front());
  }
  if (earlyData && inHeader) {
    std::string canon = component::http::CanonicalHeaderKey(cfg.EarlyDataHeaderName);
    // The early data replaces a configured header of the same name; two such lines would leave the
    // server to choose.
    std::erase_if(extra, [&](const auto& h) { return h.first == canon; });
    extra.emplace_back(std::move(canon), *earlyData);
  }
  // Each insert goes to the front, so the lines come out in reverse of this order: Host, Upgrade,
  // Connection, key, version, then the configured ones.
  extra.insert(extra.begin(), {"Sec-WebSocket-Version", "13"});
  extra.insert(extra.begin(), {"Sec-WebSocket-Key", key});
  extra.insert(extra.begin(), {"Connection", "Upgrade"});
  extra.insert(extra.begin(), {"Upgrade", "websocket"});
  extra.insert(extra.begin(), {"Host", host});
  return component::http::WriteHead("GET " + target + " HTTP/1.1", extra);
}

}  // namespace detail

// Changes cfg first, moving an "ed" parameter from the path into the early-data fields; cfg must
// stay alive until the call completes. Without early data the handshake is finished on return.
// Otherwise nothing has been sent yet, and dial errors surface from the first write.
Task<Result<net::ConnPtr>> StreamWebsocketConn(net::ConnPtr conn, WebsocketConfig& cfg) {
  detail::ApplyEarlyDataQuery(cfg);
  if (cfg.MaxEarlyData <= 0) co_return co_await streamWebsocketConn(std::move(conn), cfg, std::nullopt);
  co_return net::ConnPtr(std::make_shared<WebsocketWithEarlyDataConn>(std::move(conn), cfg));
}

}  // namespace core::transport::vmess

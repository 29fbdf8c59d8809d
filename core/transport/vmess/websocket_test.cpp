/*
 * Drives the WebSocket client over loopback connections, and in one case over an in-memory pipe,
 * then compares what the peer recorded with what the client was handed back. Most cases run
 * through a coroutine under RunSync that dials, wraps the connection, writes and reads, and hands
 * errors back as text or as a failed Result, so that the assertions run in the plain test body.
 * The test server covers well-behaved traffic, while a scripted server sends wrong answers and raw
 * frames that a correct one would not produce. The request builder, the "ed" rule and the frame
 * header are also called directly, with no network.
 */
#include "core/transport/vmess/websocket.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "core/component/tls/config.hpp"
#include "testing/loopback_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/websocket_server.hpp"

namespace core::transport::vmess {
namespace {

using common::net::AddrPort;
using common::net::IPv4;
using common::task::Context;
using common::task::RunSync;
using testing_support::WebsocketServer;
using namespace boost::asio::experimental::awaitable_operators;

Task<Result<net::ConnPtr>> dialLocal(uint16_t port) {
  co_return co_await common::net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
}

// Gives a view, not a copy, so the string must outlive the call that uses it, including the time a
// coroutine is suspended in it. A temporary passed inside a co_await expression lasts until that
// expression ends.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads exactly n bytes.
Task<Result<std::string>> readN(net::ConnPtr c, size_t n) {
  // A single Read may stop at the end of a message, so ReadFull gathers the n bytes over several
  // reads. A stream that ends early gives an error here, not a shortened string.
  std::string out(n, '\0');
  auto st = co_await common::net::ReadFull(*c, {reinterpret_cast<uint8_t*>(out.data()), n});
  if (!st) co_return Fail(st.error());
  co_return out;
}

// The path is handed on untouched, query included, because StreamWebsocketConn itself interprets
// "ed". That call changes the config, so one is built for each connection.
WebsocketConfig configFor(uint16_t port, std::string path) {
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(port);
  cfg.Path = std::move(path);
  return cfg;
}

// Dials, writes `first`, reads the echo of what went out as a message after the handshake.
struct Outcome {
  std::string error;
  bool early = false;  // the connection still owed its handshake after StreamWebsocketConn
  std::string echoed;
};
// Runs one whole connection. If echoLen is 0 no read is attempted, as nothing would come back and
// the read would wait. On failure just the error text is set and early stays false, so callers
// check the error first.
Outcome exchange(WebsocketConfig cfg, const std::string& first, size_t echoLen) {
  // The lambda captures nothing and takes its inputs as parameters: a coroutine copies parameters
  // into its own frame, while captures would stay behind in the closure object.
  return RunSync([](WebsocketConfig cfg, std::string first, size_t echoLen) -> Task<Outcome> {
    Outcome o;
    auto tcp = co_await dialLocal(static_cast<uint16_t>(std::stoi(cfg.Port)));
    if (!tcp) co_return Outcome{tcp.error().Message()};
    auto ws = co_await StreamWebsocketConn(*tcp, cfg);
    if (!ws) co_return Outcome{ws.error().Message()};
    // Has to be asked before the Write below, since the first write is what runs a delayed
    // handshake.
    o.early = net::NeedHandshake(*ws);
    auto w = co_await (*ws)->Write(bytes(first));
    if (!w) co_return Outcome{w.error().Message()};
    // The count must cover early data as well: with 40 bytes and a maximum of 16, 16 travel in the
    // handshake and 24 in a message, yet Write reports 40.
    if (*w != first.size()) co_return Outcome{"short write"};
    if (echoLen > 0) {
      auto r = co_await readN(*ws, echoLen);
      if (!r) co_return Outcome{r.error().Message()};
      o.echoed = *r;
    }
    (void)(*ws)->Close();
    co_return o;
  }(std::move(cfg), first, echoLen));
}

// The URL alphabet without padding, because the result stands in a path or a header: "hello"
// becomes "aGVsbG8", with no "=" at the end.
std::string b64(const std::string& s) { return common::base64::Encode(s, common::base64::RawURLEncoding); }

// An accepted "ed" is taken out of the path, and the rest of the query comes back sorted by key,
// so b=1&a=2 turns into a=2&b=1. Early data goes into Sec-WebSocket-Protocol when "ed" asked for
// it, but onto the path when MaxEarlyData is set without a header name. "ed=0" is stripped yet
// leaves the handshake immediate, and "ed=abc" is not a number, so the path stays as it was.
TEST(StreamWebsocketConn, PathAndEarlyDataReachTheServer) {
  const std::string payload40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  struct Case {
    std::string path;
    int maxEarly;
    std::string first;
    bool early;               // the handshake waits for the first write
    std::string target;       // as the server saw it
    std::string protocolHdr;  // Sec-WebSocket-Protocol, "" for none
    std::string afterwards;   // the message that followed the handshake ("" none)
  } cases[] = {
      {"/ws?ed=2048", 0, "hello", true, "/ws", b64("hello"), ""},
      {"/ws?ed=2048&b=1&a=2", 0, "hello", true, "/ws?a=2&b=1", b64("hello"), ""},
      {"/ws?ed=abc", 0, "hello", false, "/ws?ed=abc", "", "hello"},
      {"/ws?ed=0", 0, "hello", false, "/ws", "", "hello"},
      {"/ws", 16, payload40, true, "/ws" + b64(payload40.substr(0, 16)), "", payload40.substr(16)},
      {"/ws", 16, "short", true, "/ws" + b64("short"), "", ""},
      {"", 0, "x", false, "/", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.maxEarly));
    // A new server per case, so that exactly one recorded request can be expected below.
    WebsocketServer server;
    auto cfg = configFor(server.Port(), c.path);
    cfg.MaxEarlyData = c.maxEarly;
    auto o = exchange(cfg, c.first, c.afterwards.size());
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.early, c.early);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Target, c.target);
    auto proto = reqs[0].Headers.find("sec-websocket-protocol");
    EXPECT_EQ(proto == reqs[0].Headers.end() ? "" : proto->second, c.protocolHdr);
    EXPECT_EQ(o.echoed, c.afterwards);
    if (c.afterwards.empty()) {
      // Nothing but the handshake went out: the only message is none.
      EXPECT_TRUE(server.WaitCloseCodes(1));
      // Checked after the close code has arrived: the client closes last, so a message sent before
      // that would have come in ahead of it.
      EXPECT_TRUE(server.Messages().empty());
    }
  }
}

// Rewriting the query also normalises it: a%20b returns as a+b and keys are sorted, while the
// repeated y keeps its values in the order 1, 0. A value that does not parse, empty included,
// leaves path, maximum and header name alone, so the preset 5 survives. -3 does parse: it is
// stored and the header name is set, although a maximum of 0 or less means no early data.
TEST(StreamWebsocketConn, EarlyDataQueryRule) {
  struct Case {
    std::string path;
    int preset;
    std::string wantPath;
    int wantMax;
    std::string wantHeader;
  } cases[] = {
      {"/ws?ed=2048", 0, "/ws", 2048, "Sec-WebSocket-Protocol"},
      {"/p?z=a%20b&ed=10&y=1&y=0", 0, "/p?y=1&y=0&z=a+b", 10, "Sec-WebSocket-Protocol"},
      {"/ws?ed=abc", 5, "/ws?ed=abc", 5, ""},
      {"/ws?ed=", 0, "/ws?ed=", 0, ""},
      {"/ws?ed=-3", 0, "/ws", -3, "Sec-WebSocket-Protocol"},
  };
  for (const auto& c : cases) {
    WebsocketConfig cfg;
    cfg.Path = c.path;
    cfg.MaxEarlyData = c.preset;
    detail::ApplyEarlyDataQuery(cfg);
    EXPECT_EQ(cfg.Path, c.wantPath) << c.path;
    EXPECT_EQ(cfg.MaxEarlyData, c.wantMax) << c.path;
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.wantHeader) << c.path;
  }
}

TEST(StreamWebsocketConn, RequestHostAndHeaders) {
  WebsocketConfig cfg;
  cfg.Host = "2001:db8::1";
  cfg.Port = "443";
  cfg.Path = "/x";
  // The lower-case names must come out as User-Agent and X-Extra, and the second value, "two",
  // must be dropped. The whole request is compared, so the order of the lines counts too.
  cfg.Headers = {{"x-extra", {"one", "two"}}, {"user-agent", {"ua"}}};
  auto req = detail::BuildUpgradeRequest(cfg, "KEY", nullptr);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(*req,
            "GET /x HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\nUser-Agent: ua\r\nX-Extra: one\r\n\r\n");

  // A configured host replaces the one derived from the URL, port included, instead of adding a
  // second Host line.
  cfg.Headers = {{"host", {"cdn.test"}}};
  cfg.EarlyDataHeaderName = "sec-websocket-protocol";
  // The builder takes early data that is already encoded: these four characters must appear in the
  // header unchanged.
  const std::string early = "QUJD";
  req = detail::BuildUpgradeRequest(cfg, "KEY", &early);
  ASSERT_TRUE(req);
  EXPECT_NE(req->find("\r\nHost: cdn.test\r\n"), std::string::npos) << *req;
  EXPECT_EQ(req->find("[2001:db8::1]"), std::string::npos) << "one Host line only";
  EXPECT_NE(req->find("\r\nSec-Websocket-Protocol: QUJD\r\n"), std::string::npos) << *req;

  // A value that would start a header line of its own is refused, not sent.
  cfg.Headers = {{"x-a", {"v\r\nInjected: 1"}}};
  EXPECT_FALSE(detail::BuildUpgradeRequest(cfg, "KEY", nullptr));
}

// The sizes sit on both sides of the two length limits. The second byte is the mask bit 0x80 plus
// the length: 125 gives 0xFD, 126 gives 0xFE with a 2-byte length, and 65536 gives 0xFF with an
// 8-byte length, both big-endian. The key 0x01020304 follows with its lowest byte first. The last
// form takes 2 + 8 + 4 = 14 bytes, which is the whole of kWebsocketHeadroom.
TEST(PutClientFrameHeader, LengthForms) {
  struct Case {
    uint64_t n;
    std::vector<uint8_t> head;
  } cases[] = {
      {125, {0x82, 0xFD, 0x04, 0x03, 0x02, 0x01}},
      {126, {0x82, 0xFE, 0x00, 0x7E, 0x04, 0x03, 0x02, 0x01}},
      {65535, {0x82, 0xFE, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01}},
      {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kWebsocketHeadroom> out{};
    size_t h = PutClientFrameHeader(out, c.n, 0x01020304);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + h), c.head) << c.n;
  }
}

// Frames built in the head room by WriteBuffer and plain writes both reach a real server intact.
TEST(StreamWebsocketConn, WriteBufferFramesRoundTrip) {
  WebsocketServer server;
  auto got = RunSync([](uint16_t port) -> Task<Result<std::vector<std::string>>> {
    auto tcp = co_await dialLocal(port);
    if (!tcp) co_return Fail(tcp.error());
    auto cfg = configFor(port, "/");
    auto ws = co_await StreamWebsocketConn(*tcp, cfg);
    if (!ws) co_return Fail(ws.error());
    std::vector<std::string> echoes;
    // These payloads need headers of 6, 8, 8 and 14 bytes in front of them, though the head room
    // reserved is 14 for each.
    for (size_t n : {125, 126, 65535, 65536}) {
      auto b = net::MakeBufferFor(**ws, n);
      EXPECT_EQ(b.Headroom(), kWebsocketHeadroom);
      // The pattern repeats after 256 bytes, not after 4 like the mask key, so payload that is
      // shifted or masked out of step shows up as a difference.
      for (size_t i = 0; i < n; ++i) b.Bytes()[i] = static_cast<uint8_t>(i * 7);
      auto w = co_await net::WriteBufferTo(*ws, std::move(b));
      if (!w) co_return Fail(w.error());
      // The count is of payload bytes; the header put into the head room is not included.
      EXPECT_EQ(*w, n);
      auto r = co_await readN(*ws, n);
      if (!r) co_return Fail(r.error());
      echoes.push_back(*r);
    }
    co_return echoes;
  }(server.Port()));
  ASSERT_TRUE(got) << got.error().Message();
  auto msgs = server.Messages();
  // One message per buffer: a write that was split or merged would change this number.
  ASSERT_EQ(msgs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    std::string want(msgs[i].size(), '\0');
    for (size_t j = 0; j < want.size(); ++j) want[j] = static_cast<char>(j * 7);
    EXPECT_EQ(msgs[i], want) << "message " << i << " as the server decoded it";
    EXPECT_EQ((*got)[i], want);
  }
  EXPECT_EQ(msgs[3].size(), 65536u);
}

TEST(StreamWebsocketConn, TenMegabytesEchoBothWays) {
  WebsocketServer server;
  constexpr size_t kTotal = 10 * 1000 * 1000;
  std::string data(kTotal, '\0');
  // A fixed seed gives the same bytes on each run. It must not be 0, because shifting and xoring 0
  // yields 0 for ever.
  uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  // The data goes in by pointer to avoid copying 10 MB; it outlives the coroutine because RunSync
  // returns after the coroutine has finished.
  auto echoed = RunSync([](uint16_t port, const std::string* data) -> Task<Result<std::string>> {
    auto tcp = co_await dialLocal(port);
    if (!tcp) co_return Fail(tcp.error());
    // The first write is 1000 bytes, below this limit of 1024, so it fits entirely into the
    // handshake. The full data is expected back, so those early bytes must be echoed as well.
    auto cfg = configFor(port, "/echo?ed=1024");
    auto ws = co_await StreamWebsocketConn(*tcp, cfg);
    if (!ws) co_return Fail(ws.error());
    net::ConnPtr c = *ws;
    // The writer alternates plain writes and head-room writes of varied sizes.
    auto writer = [](net::ConnPtr c, const std::string* data) -> Task<Status> {
      size_t off = 0, step = 0;
      while (off < data->size()) {
        // Sizes run from 1000 to 70999, apart from a possibly shorter last piece, and so cross the
        // 65535 limit: step 1 gives 8919 and step 17 gives 65623, which needs the 8-byte length.
        size_t n = std::min<size_t>(data->size() - off, 1000 + (step * 7919) % 70000);
        auto part = bytes(*data).subspan(off, n);
        Result<size_t> w = size_t{0};
        // Even steps write plainly and odd ones through the head room, so step 0, which carries
        // the handshake, is a plain Write.
        if (step++ % 2 == 0) {
          w = co_await c->Write(part);
        } else {
          auto b = net::MakeBufferFor(*c, n);
          std::memcpy(b.Bytes().data(), part.data(), n);
          w = co_await net::WriteBufferTo(c, std::move(b));
        }
        if (!w) co_return Fail(w.error());
        off += n;
      }
      co_return Status{};
    };
    auto w = writer(c, data);
    auto rd = readN(c, data->size());
    // Both directions have to run at once: if the 10 MB were written before any read, the echo
    // could fill the buffers on the way back and stall the server and then the writer. The read
    // may also begin while the first write is still busy with the handshake.
    auto [st, r] = co_await (std::move(w) && std::move(rd));
    if (!st) co_return Fail(st.error());
    (void)c->Close();
    co_return r;
  }(server.Port(), &data));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 10 MB strings on a mismatch.
  EXPECT_TRUE(*echoed == data) << "the echo differs";
}

TEST(StreamWebsocketConn, ReadsStopAtMessageEnds) {
  WebsocketServer server;
  // Set before the dial, so that both messages are ready when the connection comes up.
  server.Greet({"0123456789", "abcde"});
  auto reads = RunSync([](uint16_t port) -> Task<Result<std::vector<size_t>>> {
    auto tcp = co_await dialLocal(port);
    if (!tcp) co_return Fail(tcp.error());
    auto cfg = configFor(port, "/");
    auto ws = co_await StreamWebsocketConn(*tcp, cfg);
    if (!ws) co_return Fail(ws.error());
    std::vector<size_t> sizes;
    uint8_t buf[100];
    for (int i = 0; i < 2; ++i) {
      // The buffer has room for all 15 bytes, yet the reads must give 10 and then 5: a read does
      // not carry on into the next message.
      auto n = co_await (*ws)->Read(buf);
      if (!n) co_return Fail(n.error());
      sizes.push_back(*n);
    }
    (void)(*ws)->Close();
    co_return sizes;
  }(server.Port()));
  ASSERT_TRUE(reads) << reads.error().Message();
  EXPECT_EQ(*reads, (std::vector<size_t>{10, 5}));
  ASSERT_TRUE(server.WaitCloseCodes(1));
  EXPECT_EQ(server.CloseCodes()[0], 1000) << "Close sends the normal close code";
}

// Because of "ed" the connection is returned without a handshake, so nobody needs to answer at the
// far end of the pipe. Close must then wake a read that is waiting for that handshake, close the
// connection underneath and make later writes fail.
TEST(StreamWebsocketConn, CloseBeforeTheEarlyDial) {
  auto [under, far] = common::net::Pipe();
  auto res = RunSync([](net::ConnPtr under, net::ConnPtr far) -> Task<Result<std::vector<std::string>>> {
    WebsocketConfig cfg;
    cfg.Host = "a.test";
    cfg.Port = "80";
    cfg.Path = "/ws?ed=64";
    auto ws = co_await StreamWebsocketConn(under, cfg);
    if (!ws) co_return Fail(ws.error());
    net::ConnPtr c = *ws;
    auto ex = co_await boost::asio::this_coro::executor;
    // Hands the outcome back as text, so that the three results can be compared as one list at the
    // end.
    auto reader = [](net::ConnPtr c) -> Task<std::string> {
      uint8_t b[8];
      auto r = co_await c->Read(b);
      co_return r ? "data" : r.error().Message();
    };
    auto pending = boost::asio::co_spawn(ex, reader(c), boost::asio::use_awaitable);
    // The 50 ms let the read get as far as waiting, so that Close meets a blocked reader and not
    // one that has yet to start.
    auto closer = [](net::ConnPtr c) -> Task<std::string> {
      (void)co_await common::task::Sleep(Context::Background(), std::chrono::milliseconds(50));
      (void)c->Close();
      co_return "";
    };
    auto both = co_await (std::move(pending) && boost::asio::co_spawn(ex, closer(c), boost::asio::use_awaitable));
    uint8_t b[8];
    // EOF here shows two things: the close reached the pipe, and no part of a handshake was sent
    // before it.
    auto farRead = co_await far->Read(b);
    auto w = co_await c->Write(bytes("late"));
    std::vector<std::string> out{std::get<0>(both)};
    out.push_back(farRead ? "data" : farRead.error().Message());
    out.push_back(w ? "written" : w.error().Message());
    co_return out;
  }(under, far));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, (std::vector<std::string>{"unexpected EOF", "EOF", "io: read/write on closed pipe"}));
}

// A server written by hand: answers the upgrade as `answer` says, then sends `after` raw.
std::string acceptFor(const std::string& head) {
  // 19 is the length of "Sec-WebSocket-Key: ", so the key is the text from there to the end of the
  // line. The name is matched by exact case, as the client spells it. RFC 6455 defines the answer
  // as the SHA-1 of the key followed by this fixed GUID, in padded base64: 20 bytes become 28
  // characters.
  auto k = head.find("Sec-WebSocket-Key: ");
  std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  return common::base64::Encode({reinterpret_cast<const char*>(d), sizeof d}, common::base64::StdEncoding);
}

// The raw frames are given explicit lengths because they contain zero bytes. The huge frame
// announces 2^40 bytes and sends none, so the refusal has to come from the header alone. In the
// masked frame, 0x81 is the mask bit plus length 1; in the close frame, 03 e8 is code 1000. In the
// last row the ping is followed by 0x02, a binary frame without the final bit: "hi" must be
// delivered without waiting for the rest of its message.
TEST(StreamWebsocketConn, BadAnswersAndFrames) {
  struct Case {
    std::string name;
    std::string status;  // status line of the answer
    bool rightAccept;
    std::string frames;     // raw bytes after the head
    std::string wantError;  // of the dial ("" ok), or of the first read
    bool dialFails;
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found", true, "", "dial 127.0.0.1:%d error: 404 Not Found", true},
      {"wrong accept", "HTTP/1.1 101 Switching Protocols", false, "",
       "dial 127.0.0.1:%d error: 101 Switching Protocols", true},
      {"huge frame", "HTTP/1.1 101 Switching Protocols", true,
       std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10),
       "websocket: frame of 1099511627776 bytes exceeds the limit of 8388608", false},
      {"masked frame", "HTTP/1.1 101 Switching Protocols", true, std::string("\x82\x81\x00\x00\x00\x00\x41", 7),
       "websocket: bad frame: masked by the server", false},
      {"close frame", "HTTP/1.1 101 Switching Protocols", true, std::string("\x88\x02\x03\xe8", 4), "EOF", false},
      {"ping then data", "HTTP/1.1 101 Switching Protocols", true, std::string("\x89\x01P\x02\x02hi", 3 + 4), "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    std::mutex mu;
    // The handler refers to c, seen and mu of this iteration, so the server has to be gone before
    // the iteration ends; the reset further down sees to that.
    auto srv = std::make_unique<testing_support::LoopbackServer>([&](int fd, const std::string&) {
      std::string head = testing_support::ReadRequestHead(fd);
      std::string accept = c.rightAccept ? acceptFor(head) : "bm90IGl0";
      testing_support::WriteAll(
          fd, c.status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                  "\r\n\r\n" + c.frames);
      char b[256];
      ssize_t n = ::read(fd, b, sizeof b);  // the pong or close answer, if any
      std::lock_guard l(mu);
      if (n > 0) seen.assign(b, static_cast<size_t>(n));
    });
    // The first string is the dial error and the second is the data or error of the first read, so
    // a failure at the wrong stage does not pass as the expected one.
    auto r = RunSync([](uint16_t port) -> Task<std::pair<std::string, std::string>> {
      auto tcp = co_await dialLocal(port);
      if (!tcp) co_return std::pair{tcp.error().Message(), std::string()};
      auto cfg = configFor(port, "/");
      auto ws = co_await StreamWebsocketConn(*tcp, cfg);
      if (!ws) co_return std::pair{ws.error().Message(), std::string()};
      uint8_t buf[16];
      auto n = co_await (*ws)->Read(buf);
      if (!n) co_return std::pair{std::string(), n.error().Message()};
      co_return std::pair{std::string(), std::string(reinterpret_cast<char*>(buf), *n)};
    }(srv->Port()));
    // The port is chosen at run time, so the table holds %d in its place.
    const std::string want =
        c.wantError.find("%d") != std::string::npos ? Sprintf(c.wantError, srv->Port()) : c.wantError;
    srv.reset();  // waits for the handler, which has seen what the client answered
    if (c.dialFails) {
      EXPECT_EQ(r.first, want);
    } else {
      EXPECT_EQ(r.first, "");
      EXPECT_EQ(r.second, want.empty() ? "hi" : want);
    }
    if (c.name == "ping then data") {
      std::lock_guard l(mu);
      // A client frame is masked: 2 header bytes, 4 of key and 1 of payload make 7. 0x8A is a
      // final pong and 0x81 the mask bit plus length 1. Byte 6 is the payload and byte 2 the first
      // key byte, so their XOR gives back 'P'.
      ASSERT_GE(seen.size(), 7u);
      EXPECT_EQ(uint8_t(seen[0]), 0x8A) << "a pong answers the ping";
      EXPECT_EQ(uint8_t(seen[1]), 0x81);
      EXPECT_EQ(seen[6] ^ seen[2], 'P') << "with the ping's payload";
    }
  }
}

// Over TLS (stunnel in front of the WebSocket server): the pin decides, skip-verify passes.
TEST(StreamWebsocketConn, OverTlsWithPins) {
  WebsocketServer server;
  testing_support::TlsFront front(server.Port());
  ASSERT_TRUE(front.Ready()) << "stunnel4 did not start (package stunnel4)";
  // The certificate is self-signed, so without a pin or skip-verify the dial fails, while the
  // right pin is enough with verification left on. The wrong pin has the form of a real one, 64
  // hex digits for 32 bytes, so it gets past the parsing and fails in the comparison during the
  // TLS handshake.
  struct Case {
    std::string name;
    std::string pin;
    bool skip;
    std::string fingerprintProfile;
    bool ok;
  } cases[] = {
      {"right pin", front.Fingerprint(), false, "", true},
      {"right pin, chrome hello", front.Fingerprint(), false, "chrome", true},
      {"wrong pin", std::string(64, 'a'), false, "", false},
      {"skip verify", "", true, "", true},
      {"no pin, self-signed", "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = configFor(front.Port(), "/tls");
    cfg.TLS = true;
    cfg.TLSConfig.ServerName = "127.0.0.1";
    cfg.TLSConfig.InsecureSkipVerify = c.skip;
    cfg.ClientFingerprint = c.fingerprintProfile;
    if (!c.pin.empty()) {
      // The helper works on a copy of the TLS config, and its result replaces the one in cfg; the
      // two stars unwrap the Result and then the pointer.
      auto pinned = component::tls::GetSpecifiedFingerprintTLSConfig(
          std::make_shared<component::tls::Config>(cfg.TLSConfig), c.pin);
      ASSERT_TRUE(pinned);
      cfg.TLSConfig = **pinned;
    }
    // 8 is the length of "over tls". With no early data the TLS and WebSocket handshakes both run
    // before the first write, so a refused certificate is reported by the dial.
    auto o = exchange(cfg, "over tls", 8);
    if (c.ok) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.echoed, "over tls");
    } else {
      EXPECT_NE(o.error, "");
      // rfind with position 0 looks for a match at the very start, so this checks that the error
      // begins with the dial prefix. The reason after it is pinned down just for the wrong pin;
      // the row without a pin leaves the wording open.
      EXPECT_EQ(o.error.rfind(Sprintf("dial 127.0.0.1:%d error: ", front.Port()), 0), 0u) << o.error;
      if (!c.pin.empty()) {
        EXPECT_NE(o.error.find("certificate fingerprints do not match"), std::string::npos) << o.error;
      }
    }
  }
}

}  // namespace
}  // namespace core::transport::vmess

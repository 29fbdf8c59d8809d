// The simple-obfs wrappers on scripted streams: what goes on the wire and how the server's
// answers are taken apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/task/runtime.hpp"
#include "core/transport/simple-obfs/http.hpp"
#include "core/transport/simple-obfs/tls.hpp"
#include "testing/script_conn.hpp"

namespace core::transport::simple_obfs {
namespace {

using common::task::RunSync;
using testing_support::ScriptConn;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Result<std::string> readOnce(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = RunSync(c.Read({reinterpret_cast<uint8_t*>(out.data()), out.size()}));
  if (!r) return Fail(r.error());
  out.resize(*r);
  return out;
}

uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

TEST(HTTPObfs, RequestHostAndBody) {
  struct Case {
    std::string port, body, hostLine;
  } cases[] = {
      {"80", "payload", "Host: h.test\r\n"},
      {"8080", "payload", "Host: h.test:8080\r\n"},
      {"080", "payload", "Host: h.test:080\r\n"},  // the text decides, not the number
      {"80", "", "Host: h.test\r\n"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
    HTTPObfs obfs(script, "h.test", c.port);
    auto w = RunSync(obfs.Write(bytes(c.body)));
    ASSERT_TRUE(w) << c.port;
    EXPECT_EQ(*w, c.body.size());
    const std::string req = script->Written();
    EXPECT_EQ(req.rfind("GET / HTTP/1.1\r\n" + c.hostLine + "User-Agent: curl/7.", 0), 0u) << req;
    const size_t end = req.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = req.substr(0, end + 2);
    EXPECT_EQ(req.substr(end + 4), c.body);
    EXPECT_EQ(head.find("Content-Length: ") != std::string::npos, !c.body.empty()) << head;
    if (!c.body.empty()) {
      EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos);
    }
    EXPECT_NE(head.find("Connection: Upgrade\r\nSec-Websocket-Key: "), std::string::npos);
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
    const size_t key = head.find("Sec-Websocket-Key: ") + 19;
    EXPECT_EQ(head.find("\r\n", key) - key, 24u);  // 16 bytes in padded base64
  }
  // Only the first write is disguised.
  auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
  HTTPObfs obfs(script, "h.test", "80");
  ASSERT_TRUE(RunSync(obfs.Write(bytes("a"))));
  const size_t first = script->Written().size();
  ASSERT_TRUE(RunSync(obfs.Write(bytes("second"))));
  EXPECT_EQ(script->Written().substr(first), "second");
}

TEST(HTTPObfs, FirstAnswerLosesItsHead) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  {
    // Head and 100 data bytes in one read, a 40-byte destination: 40, then 60 pending, then
    // the connection.
    const std::string data(100, 'd');
    auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{head + data, "next"});
    HTTPObfs obfs(script, "h", "80");
    EXPECT_EQ(readOnce(obfs, 40).value(), std::string(40, 'd'));
    EXPECT_EQ(readOnce(obfs, 100).value(), std::string(60, 'd'));
    EXPECT_EQ(readOnce(obfs, 100).value(), "next");
  }
  {
    // The head ends with the read: the data comes from the next read of the connection.
    auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{head, "data"});
    HTTPObfs obfs(script, "h", "80");
    EXPECT_EQ(readOnce(obfs, 100).value(), "data");
    EXPECT_EQ(script->ReadSizes().size(), 2u);
  }
  {
    // No end of head in the first read: the end of the stream; the server's bytes are not
    // handed out as data.
    auto script =
        std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"HTTP/1.1 200 OK\r\nX: y\r\n", "\r\nbody"});
    HTTPObfs obfs(script, "h", "80");
    auto r = readOnce(obfs, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), common::errors::ErrEOF);
  }
}

TEST(TLSObfs, ClientHelloLayout) {
  const std::string data = "first bytes", server = "cdn.test";
  const auto rec = makeClientHelloMsg(bytes(data), server, 0x01020304);
  const std::string s(rec.begin(), rec.end());
  const size_t d = data.size(), n = server.size(), X = 142 + d;
  ASSERT_EQ(s.size(), 217 + d + n);
  EXPECT_EQ(s.substr(0, 3), std::string("\x16\x03\x01", 3));
  EXPECT_EQ(be16(s, 3), 212 + d + n);
  EXPECT_EQ(s.substr(5, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(be16(s, 7), 208 + d + n);
  EXPECT_EQ(s.substr(9, 6), std::string("\x03\x03\x01\x02\x03\x04", 6));
  EXPECT_EQ(s[43], 0x20);
  EXPECT_EQ(be16(s, 76), 56);
  EXPECT_EQ(s.substr(78, 2), std::string("\xC0\x2C", 2));
  EXPECT_EQ(s.substr(132, 2), std::string("\x00\xFF", 2));
  EXPECT_EQ(s.substr(134, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(be16(s, 136), 79 + d + n);
  EXPECT_EQ(be16(s, 138), 0x0023);
  EXPECT_EQ(be16(s, 140), d);
  EXPECT_EQ(s.substr(142, d), data);
  EXPECT_EQ(be16(s, X), 0x0000);
  EXPECT_EQ(be16(s, X + 2), n + 5);
  EXPECT_EQ(be16(s, X + 4), n + 3);
  EXPECT_EQ(s[X + 6], 0);
  EXPECT_EQ(be16(s, X + 7), n);
  EXPECT_EQ(s.substr(X + 9, n), server);
  EXPECT_EQ(s.substr(X + 9 + n, 8), std::string("\x00\x0B\x00\x04\x03\x01\x00\x02", 8));
  EXPECT_EQ(s.substr(X + 67 + n), std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8));
  // Random and session id differ between hellos.
  const auto again = makeClientHelloMsg(bytes(data), server, 0x01020304);
  EXPECT_NE(std::vector<uint8_t>(rec.begin() + 15, rec.begin() + 76),
            std::vector<uint8_t>(again.begin() + 15, again.begin() + 76));
}

TEST(TLSObfs, WritesSplitIntoHelloAndRecords) {
  auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
  TLSObfs obfs(script, "s.test");
  // An empty write sends nothing; the hello waits for real data.
  EXPECT_EQ(RunSync(obfs.Write({})).value(), 0u);
  EXPECT_EQ(script->Written(), "");
  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(RunSync(obfs.Write(bytes(data))).value(), 40000u);
  const std::string w = script->Written();
  const size_t hello = 217 + 16384 + 6;
  ASSERT_EQ(w.size(), hello + 5 + 16384 + 5 + 7232);
  EXPECT_EQ(w.substr(142, 16384), data.substr(0, 16384));
  EXPECT_EQ(w.substr(hello, 3), std::string("\x17\x03\x03", 3));
  EXPECT_EQ(be16(w, hello + 3), 16384);
  EXPECT_EQ(w.substr(hello + 5, 16384), data.substr(16384, 16384));
  const size_t second = hello + 5 + 16384;
  EXPECT_EQ(be16(w, second + 3), 7232);
  EXPECT_EQ(w.substr(second + 5), data.substr(32768));
}

TEST(TLSObfs, ReadStripsHandshakeAndRecordHeaders) {
  // The first answer: 105 bytes of made-up handshake and record prefix, then the length.
  const std::string first = std::string(105, 'h') + std::string("\x00\x05", 2) + "hello";
  const std::string rec = std::string("\x17\x03\x03\x00\x0A", 5) + "0123456789";
  // The second record arrives in pieces and is longer than the destination.
  auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{
      first, rec.substr(0, 7), rec.substr(7), std::string("\x17\x03\x03\x00\x01", 5) + "!"});
  TLSObfs obfs(script, "s");
  EXPECT_EQ(readOnce(obfs, 64).value(), "hello");
  EXPECT_EQ(readOnce(obfs, 4).value(), "01");  // one read of what the connection has
  EXPECT_EQ(readOnce(obfs, 4).value(), "2345");
  EXPECT_EQ(readOnce(obfs, 64).value(), "6789");  // the rest of the record before the next header
  EXPECT_EQ(readOnce(obfs, 64).value(), "!");
  auto end = readOnce(obfs, 64);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), common::errors::ErrEOF);
}

}  // namespace
}  // namespace core::transport::simple_obfs

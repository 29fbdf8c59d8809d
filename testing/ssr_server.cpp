/*
 * Runs the serving half of a ShadowsocksR proxy on a loopback port so tests can drive a client
 * against it. Each accepted connection is unwrapped in a fixed order: obfs, stream cipher, then
 * protocol. Each step returns a connection built on the one before, so the final relay handles
 * plain bytes. The cipher key feeds the obfs and protocol checks, and the client's IV keys the
 * protocol's first MACs, so the IV has to be read before the protocol step. A failed step closes
 * the raw connection and ends that session alone. The accept loop and the sessions share one state
 * object through shared_ptr.
 */
#include "testing/ssr_server.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/common/base64/base64.hpp"
#include "core/common/net/relay.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"
#include "core/transport/socks5/socks5.hpp"
#include "core/transport/ssr/protocol/auth.hpp"
#include "core/transport/ssr/protocol/chain.hpp"
#include "core/transport/ssr/tools/tools.hpp"

namespace testing_support {

namespace net = core::common::net;
namespace sscore = core::transport::shadowsocks::core;
namespace proto = core::transport::ssr::protocol;
namespace tools = core::transport::ssr::tools;
using core::Result;
using core::Status;
using core::common::task::Context;
using core::common::task::Task;
using Bytes = std::vector<uint8_t>;

struct SSRServer::State {
  SSRServerOptions opt;
  std::shared_ptr<net::TcpListener> listener;
  // Atomic because sessions raise it from their own tasks while the test reads it through
  // Accepted().
  std::atomic<int> accepted{0};
};

namespace {

// Bytes already received go first; the first write can carry a prefix (the server's obfs
// answer) and a protocol layer may flip a bit of its first chunk.
class serverConn final : public net::ConnWrapper {
 public:
  serverConn(net::ConnPtr c, Bytes pending, Bytes answer)
      : ConnWrapperOf(std::move(c)), pending_(std::move(pending)), answer_(std::move(answer)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // A read is served either from pending_ or from the connection, never from both, so it may
    // return fewer bytes than asked while the rest of pending_ waits behind off_.
    if (off_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - off_);
      std::memcpy(buf.data(), pending_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await conn_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (!answer_.empty()) {
      Bytes out = std::move(answer_);
      // A moved-from vector has no guaranteed content, so the clear is what makes sure the prefix
      // goes out once.
      answer_.clear();
      out.insert(out.end(), buf.begin(), buf.end());
      auto w = co_await conn_->Write(out);
      if (!w) co_return core::Fail(w.error());
      // Reports the caller's own byte count; counting the prefix would tell the caller that more
      // was written than it passed in.
      co_return buf.size();
    }
    co_return co_await conn_->Write(buf);
  }

 private:
  Bytes pending_, answer_;
  size_t off_ = 0;
};

// Runs a serving-side protocol instance over a stream: data chunks in both directions.
class protocolConn final : public net::ConnWrapper {
 public:
  protocolConn(net::ConnPtr c, std::unique_ptr<proto::Protocol> p, Bytes first, bool tamper)
      : ConnWrapperOf(std::move(c)), p_(std::move(p)), decoded_(std::move(first)), tamper_(tamper) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // One read may end in the middle of a chunk, so the loop reads on until Decode yields data.
    // Bytes not yet decoded stay in undecoded_ for the next pass or the next call.
    while (decoded_.empty()) {
      Bytes tmp(20480);
      auto n = co_await conn_->Read(tmp);
      if (!n) co_return core::Fail(n.error());
      undecoded_.insert(undecoded_.end(), tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(*n));
      if (auto st = p_->Decode(decoded_, undecoded_); !st) co_return core::Fail(st.error());
    }
    size_t n = std::min(buf.size(), decoded_.size());
    std::memcpy(buf.data(), decoded_.data(), n);
    decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    Bytes out;
    if (auto st = p_->Encode(out, buf); !st) co_return core::Fail(st.error());
    // Changes one bit in the sixth byte from the end and leaves the length alone. Output of 8
    // bytes or fewer passes unchanged and keeps the flag set, so a later, longer write is hit
    // instead.
    if (tamper_ && out.size() > 8) {
      out[out.size() - 6] ^= 0x10;
      tamper_ = false;
    }
    auto w = co_await conn_->Write(out);
    if (!w) co_return core::Fail(w.error());
    co_return buf.size();
  }

 private:
  std::unique_ptr<proto::Protocol> p_;
  Bytes decoded_, undecoded_;
  bool tamper_;
};

// Returns exactly n bytes or an error, so callers may index the result up to n without another
// size check.
Task<Result<Bytes>> readN(net::Conn& c, size_t n) {
  Bytes b(n);
  auto st = co_await net::ReadFull(c, b);
  if (!st) co_return core::Fail(st.error());
  co_return b;
}

Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// TLS application-data records both ways, after the ticket handshake.
class recordConn final : public net::ConnWrapper {
  static constexpr size_t kMaxRecord = 16384;  // a longer write goes out as several records

 public:
  explicit recordConn(net::ConnPtr c) : ConnWrapperOf(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // A new record is read only when the last one is used up. The length is big-endian: a header
    // of 17 03 03 01 00 announces 256 bytes. The whole record is read first, and what does not fit
    // in buf stays in left_.
    if (left_.empty()) {
      uint8_t head[5];
      auto st = co_await net::ReadFull(*conn_, head);
      if (!st) co_return core::Fail(st.error());
      if (head[0] != 0x17 || head[1] != 0x03 || head[2] != 0x03) co_return core::Fail("tls ticket: bad record");
      left_.resize(size_t{head[3]} << 8 | head[4]);
      st = co_await net::ReadFull(*conn_, left_);
      if (!st) co_return core::Fail(st.error());
    }
    size_t n = std::min(buf.size(), left_.size());
    std::memcpy(buf.data(), left_.data(), n);
    left_.erase(left_.begin(), left_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    Bytes out;
    // A write of 40000 bytes becomes records of 16384, 16384 and 7232 bytes, each with its own
    // 5-byte header, all sent in a single write.
    for (size_t off = 0; off < buf.size(); off += kMaxRecord) {
      const size_t n = std::min(kMaxRecord, buf.size() - off);
      out.insert(out.end(), {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      out.insert(out.end(), buf.begin() + static_cast<ptrdiff_t>(off), buf.begin() + static_cast<ptrdiff_t>(off + n));
    }
    auto w = co_await conn_->Write(out);
    if (!w) co_return core::Fail(w.error());
    co_return buf.size();
  }

 private:
  Bytes left_;
};

// The first 10 bytes of HMAC-SHA1 keyed with key and client id.
Bytes ticketMac(const Bytes& key, std::span<const uint8_t> clientID, std::span<const uint8_t> data) {
  auto mac = tools::HmacSHA1(concat(key, clientID), data);
  return Bytes(mac.begin(), mac.begin() + 10);
}

// tls1.2_ticket_auth: the ClientHello's random must carry the client's HMAC; our flight carries
// ours; then the client's ChangeCipherSpec and Finished, then records.
Task<Result<net::ConnPtr>> acceptTicket(net::ConnPtr raw, const Bytes& key) {
  auto head = co_await readN(*raw, 5);
  if (!head) co_return core::Fail(head.error());
  auto hello = co_await readN(*raw, size_t{(*head)[3]} << 8 | (*head)[4]);
  if (!hello) co_return core::Fail(hello.error());
  const Bytes& h = *hello;
  // The minimum is 71 bytes: 4 of handshake header, 2 of version, 32 of random, 1 of session id
  // length and 32 of session id. That puts the random at offset 6 and the session id, used here as
  // the client id, at 39.
  if (h.size() < 4 + 2 + 32 + 1 + 32) co_return core::Fail("tls ticket: short hello");
  std::span<const uint8_t> random(&h[6], 32), clientID(&h[39], 32);
  // The last 10 bytes of the random must be the MAC of its first 22, which shows that the client
  // holds the key.
  if (ticketMac(key, clientID, random.first(22)) != Bytes(random.begin() + 22, random.end())) {
    co_return core::Fail("tls ticket: bad client random");
  }
  // The two lengths are fixed by hand. 0x5b (91) is the 4-byte handshake header plus a body of
  // 0x57 (87): version 2, random 32, session id 1 + 32, cipher suite 2, compression 1, extensions
  // 2 + 15. Changing the size of a part means changing both.
  Bytes flight = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
  Bytes serverRandom(22, 0x42);
  flight.insert(flight.end(), serverRandom.begin(), serverRandom.end());
  auto rmac = ticketMac(key, clientID, serverRandom);
  flight.insert(flight.end(), rmac.begin(), rmac.end());
  flight.push_back(0x20);
  flight.insert(flight.end(), clientID.begin(), clientID.end());
  flight.insert(flight.end(), {0xc0, 0x2f, 0x00, 0x00, 0x0f});
  flight.resize(flight.size() + 15, 0);
  // A ChangeCipherSpec record, then the header of a 32-byte handshake record, which the 22 filler
  // bytes and the 10-byte MAC fill exactly.
  flight.insert(flight.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
  flight.resize(flight.size() + 22, 0x33);
  // The MAC covers every byte of the flight before it, so it must be computed after all other
  // parts are in place.
  auto fmac = ticketMac(key, clientID, flight);
  flight.insert(flight.end(), fmac.begin(), fmac.end());
  auto w = co_await raw->Write(flight);
  if (!w) co_return core::Fail(w.error());
  // 43 bytes: a 6-byte ChangeCipherSpec record, a 5-byte header and a 32-byte Finished. The MAC is
  // the last 10, taken over the 33 before them.
  auto finished = co_await readN(*raw, 6 + 5 + 32);
  if (!finished) co_return core::Fail(finished.error());
  auto cmac = ticketMac(key, clientID, std::span<const uint8_t>(*finished).first(33));
  if (cmac != Bytes(finished->end() - 10, finished->end())) co_return core::Fail("tls ticket: bad finished");
  co_return std::make_shared<recordConn>(raw);
}

}  // namespace

// The arguments are taken by value and so live in the coroutine frame, which keeps the key valid
// while acceptTicket uses it by reference. Obfs names other than plain, tls1.2_ticket_auth and
// random_head are handled as an HTTP request.
Task<Result<net::ConnPtr>> AcceptSSRObfs(net::ConnPtr raw, std::string obfs, Bytes key) {
  if (obfs == "plain") co_return raw;
  if (obfs == "tls1.2_ticket_auth") co_return co_await acceptTicket(raw, key);
  Bytes buf(20480);
  auto n = co_await raw->Read(buf);
  if (!n) co_return core::Fail(n.error());
  buf.resize(*n);
  if (obfs == "random_head") {
    // A preamble of 8 to 103 bytes ending in the complement of its CRC-32. The client sends it
    // alone, so the longest match is the one: when the last random byte equals the low byte of the
    // CRC register, the check also holds one byte short (1 in 256 preambles).
    for (size_t k = std::min<size_t>(103, buf.size()); k >= 8; --k) {
      // With k = 50 the CRC covers bytes 0 to 45 and is compared with the little-endian word at 46
      // to 49. A buffer shorter than 8 bytes never enters the loop and is refused below.
      if (~tools::CRC32({buf.data(), k - 4}) == tools::U32LE(buf.data() + k - 4)) {
        Bytes ours(12, 0x5A);
        auto w = co_await raw->Write(ours);
        if (!w) co_return core::Fail(w.error());
        // Bytes after the preamble already belong to the stream and are replayed first. The answer
        // is empty because the reply has just been sent.
        co_return std::make_shared<serverConn>(raw, Bytes(buf.begin() + static_cast<ptrdiff_t>(k), buf.end()), Bytes{});
      }
    }
    co_return core::Fail("random_head: bad preamble");
  }
  // http_simple / http_post: the head bytes are %xx-encoded in the path.
  std::string text(buf.begin(), buf.end());
  size_t end = text.find("\r\n\r\n");
  size_t path = text.find(" /");
  size_t proto = text.find(" HTTP/1.1\r\n");
  if (end == std::string::npos || path == std::string::npos || proto == std::string::npos) {
    co_return core::Fail("http obfs: bad request");
  }
  Bytes data;
  // Each escape takes three characters. In "GET /%05%0a HTTP/1.1" path is 3 and proto is 11, so i
  // visits 5 and 8, giving bytes 5 and 10, and stops at 11.
  for (size_t i = path + 2; i + 2 < proto + 1; i += 3) {
    if (text[i] != '%') co_return core::Fail("http obfs: bad escape");
    data.push_back(static_cast<uint8_t>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
  }
  // Whatever follows the blank line continues the stream right after the bytes decoded from the
  // path.
  data.insert(data.end(), buf.begin() + static_cast<ptrdiff_t>(end + 4), buf.end());
  std::string answer = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nServer: nginx\r\n\r\n";
  co_return std::make_shared<serverConn>(raw, std::move(data), Bytes(answer.begin(), answer.end()));
}

namespace {

// CRC-32 of the two length bytes, the protocol name and the key.
[[gnu::noinline]] uint32_t authCRC(const Bytes& chunk, const Bytes& key) {
  std::string in(reinterpret_cast<const char*>(chunk.data()), 2);
  in += "auth_sha1_v4";
  in.append(reinterpret_cast<const char*>(key.data()), key.size());
  return tools::CRC32(proto::bytesOf(in));
}

// The protocol server side: the authentication chunk checked, the stream it carries.
Task<Result<net::ConnPtr>> acceptProtocol(net::ConnPtr c, const SSRServerOptions& o, const Bytes& key, Bytes iv) {
  if (o.protocol == "origin") co_return c;
  auto base = std::make_shared<const proto::Base>(proto::Base{key, 0, o.protocolParam});
  if (o.protocol == "auth_sha1_v4") {
    auto head = co_await readN(*c, 2);
    if (!head) co_return core::Fail(head.error());
    size_t L = size_t{(*head)[0]} << 8 | (*head)[1];
    // 29 is the smallest layout: length 2, CRC 4, random block 1, auth data 12, signature 10. The
    // check also keeps L - 2, L - 10 and L - 16 from wrapping around.
    if (L < 29) co_return core::Fail("auth_sha1_v4: short auth chunk");
    auto rest = co_await readN(*c, L - 2);
    if (!rest) co_return core::Fail(rest.error());
    Bytes chunk = concat(*head, *rest);
    if (authCRC(chunk, key) != tools::U32LE(&chunk[2])) co_return core::Fail("auth_sha1_v4: bad crc");
    // The MAC key is the IV followed by the key, in that order, and the signature covers the whole
    // chunk except its own 10 bytes.
    auto sig = tools::HmacSHA1(concat(iv, key), {chunk.data(), L - 10});
    if (CRYPTO_memcmp(sig.data(), &chunk[L - 10], 10) != 0) co_return core::Fail("auth_sha1_v4: bad signature");
    auto start = proto::randomBlockEnd({&chunk[6], L - 16}, true);
    if (!start) co_return core::Fail("auth_sha1_v4: bad random block");
    // Skips the length, the CRC, the random block and 12 more bytes. With L = 60 and *start = 10
    // the payload is bytes 28 to 49.
    Bytes first(chunk.begin() + static_cast<ptrdiff_t>(6 + *start + 12), chunk.end() - 10);
    auto p = std::make_unique<proto::authSHA1V4>(base, proto::authData{}, Bytes{});
    // The authentication chunk has been consumed by hand above, so only data chunks are left for
    // the instance to process.
    p->SkipHeader();
    co_return std::make_shared<protocolConn>(c, std::move(p), std::move(first), o.tamper);
  }
  if (o.protocol == "auth_chain_a" || o.protocol == "auth_chain_b") {
    bool chainB = o.protocol == "auth_chain_b";
    // Gives 9 under tls1.2_ticket_auth and 4 otherwise, which is why the chain protocols need
    // their own base instead of the one above with 0.
    int overhead = (o.obfs == "tls1.2_ticket_auth" ? 5 : 0) + 4;
    auto chainBase = std::make_shared<const proto::Base>(proto::Base{key, overhead, o.protocolParam});
    auto user = proto::parseChainUserData(*chainBase, o.protocol);
    // The 36 bytes are 4 that the check is computed over, 8 of check, 4 of masked user id, 16
    // more, and 4 of a second hash that covers bytes 12 to 31.
    auto head = co_await readN(*c, 36);
    if (!head) co_return core::Fail(head.error());
    const Bytes& h = *head;
    auto check = tools::HmacMD5(concat(iv, key), {h.data(), 4});
    if (CRYPTO_memcmp(check.data(), &h[4], 8) != 0) co_return core::Fail("auth_chain: bad check head");
    uint8_t uid[4];
    // The first 8 bytes of the MAC were compared above; the next 4 unmask the user id.
    for (int i = 0; i < 4; ++i) uid[i] = h[12 + i] ^ check[8 + i];
    if (!o.protocolParam.empty() && std::memcmp(uid, user->userID, 4) != 0)
      co_return core::Fail("auth_chain: unknown user");
    auto serverHash = tools::HmacMD5(user->userKey, {&h[12], 20});
    if (CRYPTO_memcmp(serverHash.data(), &h[32], 4) != 0) co_return core::Fail("auth_chain: bad server seed");
    auto p = proto::authChain::Serving(chainBase, user, chainB, check, serverHash);
    // The head carries no payload, so nothing is decoded in advance. Both hashes went into the
    // instance, since they come from bytes that are now consumed.
    co_return std::make_shared<protocolConn>(c, std::move(p), Bytes{}, o.tamper);
  }
  // Any protocol name not matched above arrives here, and anything but auth_aes128_sha1 selects
  // MD5.
  bool sha1 = o.protocol == "auth_aes128_sha1";
  auto user = proto::parseUserData(*base, sha1);
  auto p = std::make_unique<proto::authAES128>(base, proto::authData{}, user, sha1, Bytes{});
  // The 31 bytes are 1 that the check is computed over, 6 of check, 4 of user id, a 16-byte AES
  // block and 4 of signature over the id and the block.
  auto head = co_await readN(*c, 31);
  if (!head) co_return core::Fail(head.error());
  Bytes& h = *head;
  Bytes macKey = concat(iv, key);
  auto check = p->Hmac(macKey, {h.data(), 1});
  if (CRYPTO_memcmp(check.data(), &h[1], 6) != 0) co_return core::Fail("auth_aes128: bad check head");
  // Without a user table entry the client's id is random and the proxy key is the user key.
  if (!o.protocolParam.empty() && std::memcmp(&h[7], user->userID, 4) != 0) {
    co_return core::Fail("auth_aes128: unknown user");
  }
  auto blockSig = p->Hmac(macKey, {&h[7], 20});
  if (CRYPTO_memcmp(blockSig.data(), &h[27], 4) != 0) co_return core::Fail("auth_aes128: bad block signature");
  std::string keyText = core::common::base64::Encode(
      std::string_view(reinterpret_cast<const char*>(user->userKey.data()), user->userKey.size()),
      core::common::base64::StdEncoding);
  keyText += sha1 ? "auth_aes128_sha1" : "auth_aes128_md5";
  auto aesKey = sscore::Kdf(keyText, 16);
  uint8_t block[32];
  int len = 0;
  static const uint8_t zeroIV[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, aesKey.data(), zeroIV);
  // With padding on, OpenSSL holds back the last block until the final call, so this single block
  // would not be written to the buffer by the update.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, block, &len, &h[11], 16);
  EVP_CIPHER_CTX_free(ctx);
  size_t total = tools::U16LE(block + 12), r = tools::U16LE(block + 14);
  // 35 is the 31-byte head plus the 4-byte signature at the end. With total = 100 and r = 20 the
  // payload is bytes 51 to 95. The check also keeps total - 31 from wrapping.
  if (total < 35 + r) co_return core::Fail("auth_aes128: bad lengths");
  auto rest = co_await readN(*c, total - 31);
  if (!rest) co_return core::Fail(rest.error());
  Bytes chunk = concat(h, *rest);
  // Unlike the two checks on the head, this one is keyed with the user key alone, and it covers
  // the head as well.
  auto sig = p->Hmac(user->userKey, {chunk.data(), total - 4});
  if (CRYPTO_memcmp(sig.data(), &chunk[total - 4], 4) != 0) co_return core::Fail("auth_aes128: bad chunk signature");
  Bytes first(chunk.begin() + static_cast<ptrdiff_t>(31 + r), chunk.end() - 4);
  p->SkipHeader();
  co_return std::make_shared<protocolConn>(c, std::move(p), std::move(first), o.tamper);
}

Task<void> serve(std::shared_ptr<SSRServer::State> s, net::ConnPtr raw) {
  const auto& o = s->opt;
  std::string cipherName = o.cipher == "none" ? "dummy" : o.cipher;
  auto cipher = sscore::PickCipher(cipherName, {}, o.password);
  Bytes key = sscore::Kdf(o.password, 16), iv;
  // For a stream cipher the key comes from the cipher itself, so the obfs and protocol checks use
  // the same key, at the same length, as the encryption.
  if (auto* stream = dynamic_cast<const sscore::StreamCipher*>(cipher->get())) key = stream->Key;
  auto obfs = co_await AcceptSSRObfs(raw, o.obfs, key);
  if (!obfs) {
    (void)raw->Close();
    co_return;
  }
  net::ConnPtr c = (*cipher)->StreamConn(*obfs);
  // The IV is pulled from the stream here, before any payload is read. If the connection is of
  // another type, iv stays empty and the protocol MACs are keyed with the key alone.
  if (auto* sc = dynamic_cast<core::transport::shadowsocks::shadowstream::Conn*>(c.get())) {
    auto readIV = co_await sc->ObtainReadIV();
    if (!readIV) {
      (void)raw->Close();
      co_return;
    }
    iv.assign(readIV->begin(), readIV->end());
  }
  auto inner = co_await acceptProtocol(c, o, key, iv);
  if (!inner) {
    (void)raw->Close();
    co_return;
  }
  uint8_t addrBuf[core::transport::socks5::MaxAddrLen];
  auto addr = co_await core::transport::socks5::ReadAddr(**inner, addrBuf);
  if (!addr) {
    (void)raw->Close();
    co_return;
  }
  // The result is used for a TCP dial despite the method's name. A destination that gives no
  // address ends the session.
  auto to = core::transport::socks5::AddrView(*addr).UDPAddr();
  if (!to) {
    (void)raw->Close();
    co_return;
  }
  auto remote = co_await net::DialTcp(Context::Background(), *to);
  if (!remote) {
    (void)raw->Close();
    co_return;
  }
  // Counted once every check and the dial have succeeded, but before the relay, so a test can see
  // the count while the session is still open.
  s->accepted++;
  co_await net::Relay(*inner, *remote);
}

Task<void> acceptLoop(std::shared_ptr<SSRServer::State> s) {
  for (;;) {
    auto c = co_await s->listener->Accept();
    // Any accept error ends the loop, and the loop's reference to the state goes with it.
    if (!c) co_return;
    // Each session is its own task with its own reference to the state, so a slow client does not
    // hold up the next accept.
    core::common::task::Spawn(serve(s, *c), "ssr test server");
  }
}

}  // namespace

SSRServer::SSRServer(SSRServerOptions options) : s_(std::make_shared<State>()) {
  s_->opt = std::move(options);
  // Port 0 lets the system choose a free port. Listening starts before the accept loop is spawned,
  // so Port() can be used as soon as the constructor returns.
  s_->listener = std::shared_ptr<net::TcpListener>(std::move(*net::ListenTcp({net::IPv4::loopback(), 0})));
  core::common::task::Spawn(acceptLoop(s_), "ssr test server accept");
}

// Only the listener is closed. Sessions still relaying keep the state alive through their own
// references and end by themselves.
SSRServer::~SSRServer() { (void)s_->listener->Close(); }
uint16_t SSRServer::Port() const { return s_->listener->LocalAddr().port; }
int SSRServer::Accepted() const { return s_->accepted.load(); }

}  // namespace testing_support

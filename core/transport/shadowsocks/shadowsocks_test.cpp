// The cipher table, the framings against the published byte layouts, and the 2022 methods of
// our client against our server.
#include <gtest/gtest.h>

#include "testing/udp_echo.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "core/common/crypto/blake3.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/channel.hpp"
#include "core/common/format/format.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"
#include "core/transport/shadowsocks/method/method.hpp"
#include "core/transport/shadowsocks/method/service.hpp"
#include "core/common/clock/clock.hpp"
#include "core/transport/shadowsocks/method/ss2022.hpp"
#include "core/transport/shadowsocks/shadowaead/saltfilter.hpp"
#include "core/transport/shadowsocks/shadowaead/shadowaead.hpp"
#include "testing/conn_contract.hpp"
#include "testing/script_conn.hpp"

namespace core::transport::shadowsocks {
namespace {

using testing_support::ConnContract;
using testing_support::PacketConnContract;

using namespace std::chrono_literals;
using common::task::RunSync;
using common::task::Task;
using Bytes = std::vector<uint8_t>;
namespace net = common::net;
namespace crypto = common::crypto;

Bytes unhex(std::string_view h) { return testing_support::Unhex(h); }
std::string hex(std::span<const uint8_t> b) { return testing_support::Hex(b); }
// The values wrap after 255, so long payloads repeat every 256 bytes. counting(16, 0x20) gives 20,
// 21, ... 2f, the salt used in several vectors below.
Bytes counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CipherTable, NamesKeysAndFamilies) {
  struct Case {
    std::string name;
    const char* family;  // "aead", "stream", "dummy" or the error text
    // The salt size for the "aead" rows and the IV size for the "stream" rows. The "dummy" and
    // error rows are not compared with either number.
    size_t key, saltOrIV;
  } cases[] = {
      {"rc4-md5", "stream", 16, 16},
      {"RC4-MD5", "stream", 16, 16},
      {"Rc4-Md5", "stream", 16, 16},
      {"aes-128-gcm", "aead", 16, 16},
      {"AEAD_AES_128_GCM", "aead", 16, 16},
      {"aes-192-gcm", "aead", 24, 24},
      {"aes-256-gcm", "aead", 32, 32},
      {"chacha20-ietf-poly1305", "aead", 32, 32},
      {"xchacha20-ietf-poly1305", "aead", 32, 32},
      {"chacha20-ietf", "stream", 32, 12},
      {"chacha20", "stream", 32, 8},
      {"xchacha20", "stream", 32, 24},
      {"Aes-256-Cfb", "stream", 32, 16},
      {"aes-192-ctr", "stream", 24, 16},
      {"dummy", "dummy", 0, 0},
      {"DuMmY", "dummy", 0, 0},
      {"none", "cipher not supported", 0, 0},
      {"plain", "cipher not supported", 0, 0},
      {"2022-blake3-aes-128-gcm", "cipher not supported", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = core::PickCipher(c.name, {}, "test");
    // The concrete type tells the family: what was picked but is neither an AEAD nor a stream
    // cipher counts as "dummy". A failed pick puts its error text here, so one column of the table
    // covers both outcomes.
    std::string family = !got                                                  ? got.error().Message()
                         : dynamic_cast<const core::AeadCipher*>(got->get())   ? "aead"
                         : dynamic_cast<const core::StreamCipher*>(got->get()) ? "stream"
                                                                               : "dummy";
    ASSERT_EQ(family, c.family) << c.name;
    // A failed pick has no cipher to dereference, hence the test of got before the cast. An empty
    // key argument makes PickCipher derive the key from the password, which is compared with Kdf
    // for the row's key length.
    if (auto* a = got ? dynamic_cast<const core::AeadCipher*>(got->get()) : nullptr) {
      EXPECT_EQ(a->Key, core::Kdf("test", c.key)) << c.name;
      EXPECT_EQ(a->SaltSize(), c.saltOrIV) << c.name;
    }
    if (auto* s = got ? dynamic_cast<const core::StreamCipher*>(got->get()) : nullptr) {
      EXPECT_EQ(s->Key, core::Kdf("test", c.key)) << c.name;
      EXPECT_EQ(s->IVSize(), c.saltOrIV) << c.name;
    }
  }
  // A key given directly is used instead of the password, and its length has to match the method.
  // The message names the length that is needed (16), not the one that was given (15).
  EXPECT_EQ(core::PickCipher("aes-128-gcm", Bytes(15), "").error().Message(), "key size error: need 16 bytes");
  EXPECT_EQ(core::PickCipher("rc4-md5", Bytes(15), "").error().Message(), "key size error: need 16 bytes");
}

// The two "test" rows also show that a shorter key is the start of a longer one: the 24-byte
// result equals the first 24 bytes of the 32-byte result.
TEST(CipherTable, KdfVectors) {
  EXPECT_EQ(hex(core::Kdf("", 16)), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(core::Kdf("test", 24)), "098f6bcd4621d373cade4e832627b4f60a9172716ae64284");
  EXPECT_EQ(hex(core::Kdf("test", 32)), "098f6bcd4621d373cade4e832627b4f60a9172716ae6428409885b8b829ccb05");
  EXPECT_EQ(hex(core::Kdf("foobar", 32)), "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
}

TEST(AEADFraming, FirstChunkMatchesPeerAcceptedBytes) {
  // salt 00 01 02 ..., plaintext 127.0.0.1:8080 "hello": the bytes ss-server accepted.
  struct Case {
    const char* name;
    const char* length;
    const char* payload;
  } cases[] = {
      {"aes-128-gcm", "c4500ee2a4f27d2c54d66c69c8f19636bc2a",
       "65038d0e2c6f0509d5cf9e2bd6eeb42660d56e6370611727bf06509b"},
      {"aes-256-gcm", "50b047619fe02e2d235dcfba391929df879e",
       "7ba485116783a2e17f70bcaed8f549e23a847b8dea01a6f896752110"},
      {"chacha20-ietf-poly1305", "94af412f957b2e159ffe73f716b582920d49",
       "0d840ab032dc05381666dbe70dd67fd0f4be735f88403d8eaaaf2836"},
      {"xchacha20-ietf-poly1305", "10c5ec8780fbbe3389a7232d238fcf3f733f",
       "7f5940873be102c556702fb86bcb24fee0322c44fba2415fa4273e74"},
  };
  for (const auto& c : cases) {
    auto cipher = core::PickCipher(c.name, {}, "test");
    ASSERT_TRUE(cipher);
    auto& aead = dynamic_cast<const core::AeadCipher&>(**cipher);
    // The AEAD is made from a fixed salt instead of going through Conn, which would draw a random
    // one and make the output differ on each run.
    auto enc = aead.Cipher_->Encrypter(counting(aead.SaltSize()));
    ASSERT_TRUE(enc);
    shadowaead::chunkWriter w(std::move(*enc));
    // 12 bytes of plaintext: one address type, four address bytes, two port bytes and the five of
    // "hello". The sealed length takes 2 + 16 = 18 bytes and the sealed payload 12 + 16 = 28, so
    // the chunk is 46 bytes long.
    Bytes out(shadowaead::chunkWriter::Overhead() + 12);
    size_t n = w.SealChunk(out.data(), unhex("017f0000011f9068656c6c6f"));
    ASSERT_EQ(n, out.size());
    // The two columns joined are the whole chunk: the sealed length first, then the sealed
    // payload, with nothing between them.
    EXPECT_EQ(hex(out), std::string(c.length) + c.payload) << c.name;
  }
}

TEST(AEADFraming, ChunkingZeroChunkAndMaskedLength) {
  auto cipher = shadowaead::AESGCM(Bytes(16, 1));
  ASSERT_TRUE(cipher);
  auto [a, b] = net::Pipe();
  auto writer = shadowaead::NewConn(a, *cipher);
  auto reader = shadowaead::NewConn(b, *cipher);
  // 16384 bytes: two chunks (16383 and 1); the reader gets them back in order.
  Bytes data = counting(16384);
  auto got = RunSync([](net::ConnPtr w, net::ConnPtr r, Bytes data) -> Task<Result<Bytes>> {
    auto n = co_await w->Write(data);
    if (!n) co_return Fail(n.error());
    Bytes back(data.size());
    auto st = co_await net::ReadFull(*r, back);
    if (!st) co_return Fail(st.error());
    // An empty write reaches the reader as "zero chunk".
    auto e = co_await w->Write({});
    if (!e) co_return Fail(e.error());
    Bytes one(1);
    // The sealed zero length has to surface as an error. A successful read of 0 bytes would also
    // fail the test, since z would then hold a value.
    auto z = co_await r->Read(one);
    if (z) co_return Fail("zero chunk was read as data");
    if (!(z.error() == shadowaead::ErrZeroChunk)) co_return Fail(z.error());
    co_return back;
  }(writer, reader, data));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
}

// Bulk writes (many chunks in one call) and a reader whose read-ahead grows while the stream's
// pieces fill it and shrinks after a short one: under any split of the wire and any read
// size, the reader gets every byte once and in order, and damage part-way still fails.
TEST(AEADFraming, BulkWritesAndReadsUnderAnySplitOfTheWire) {
  auto cipher = shadowaead::AESGCM(Bytes(32, 3));
  ASSERT_TRUE(cipher);
  // What the writer sends: writes of every size up to the relay's bulk buffer and past it.
  Bytes data;
  auto sink = std::make_shared<testing_support::ScriptConn>(std::vector<testing_support::ScriptConn::Step>{});
  auto w = shadowaead::NewConn(sink, *cipher);
  for (size_t n :
       {size_t{1}, size_t{262144}, size_t{65536}, size_t{600000}, size_t{16384}, size_t{7}, size_t{262144}}) {
    // Each part starts where the last one stopped, so data[i] is i modulo 256 over all the writes.
    // The second part, for example, starts with 1 because one byte went before it. A byte lost or
    // doubled at a write boundary therefore shifts the pattern.
    Bytes part = counting(n, static_cast<uint8_t>(data.size()));
    auto r = RunSync(w->Write(part));
    // Write reports plaintext bytes; the salt, the sealed lengths and the tags it also sent are
    // not counted.
    ASSERT_TRUE(r && *r == n) << n;
    data.insert(data.end(), part.begin(), part.end());
  }
  const std::string wire = sink->Written();
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // the wire's pieces, repeated to its end
    size_t readSize;
    long damageAt;  // a byte flipped there, or -1
  };
  const Case cases[] = {
      {"full pieces", {65536}, 262144, -1},
      {"full then short", {65536, 65536, 65536, 100, 65536, 3000}, 262144, -1},
      {"odd pieces, small reads", {70001, 1, 16417, 99999}, 3000, -1},
      {"huge pieces, chunk-sized reads", {400000}, 16383, -1},
      {"damage in bulk", {65536}, 262144, 700000},
  };
  for (const auto& c : cases) {
    std::vector<testing_support::ScriptConn::Step> script;
    std::string sent = wire;
    // One bit is flipped in a copy of the wire, so the other cases still read intact bytes. Offset
    // 700000 lies well inside the stream, which carries 1206216 bytes of plaintext plus framing,
    // so many good chunks come before the damage.
    if (c.damageAt >= 0) sent[c.damageAt] ^= 0x10;
    // The piece sizes are used in turn and start over at the end of the list; the last piece is
    // cut to what is left. With {70001, 1, 16417, 99999} the fifth step is 70001 bytes again.
    for (size_t at = 0, i = 0; at < sent.size(); ++i) {
      const size_t n = std::min(c.pieces[i % c.pieces.size()], sent.size() - at);
      script.push_back(sent.substr(at, n));
      at += n;
    }
    auto r = shadowaead::NewConn(std::make_shared<testing_support::ScriptConn>(script), *cipher);
    auto got = RunSync([](std::shared_ptr<shadowaead::Conn> r, size_t readSize) -> Task<Result<Bytes>> {
      Bytes all, buf(readSize);
      for (;;) {
        auto n = co_await r->Read(buf);
        if (!n) {
          // The end of the script is the one way to succeed, and it hands back what was collected.
          // A different error, such as a chunk that does not open, fails the whole run and drops
          // the bytes read before it.
          if (n.error() == common::errors::ErrEOF) co_return all;
          co_return Fail(n.error());
        }
        all.insert(all.end(), buf.begin(), buf.begin() + *n);
      }
    }(r, c.readSize));
    // For damage the error itself is the expected result. The chunks before it may have been
    // delivered to the loop already, so no byte count is compared.
    if (c.damageAt >= 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_TRUE(*got == data) << c.name << ": got " << got->size() << " of " << data.size();
  }
}

TEST(AEADFraming, TamperedChunkFailsAndStaysFailed) {
  auto cipher = shadowaead::Chacha20Poly1305(Bytes(32, 2));
  ASSERT_TRUE(cipher);
  auto [a, b] = net::Pipe();
  auto reader = shadowaead::NewConn(b, *cipher);
  auto r =
      RunSync([](net::ConnPtr raw, std::shared_ptr<shadowaead::Conn> reader, shadowaead::CipherPtr c) -> Task<Status> {
        // A well-formed stream with one flipped payload byte.
        auto [x, y] = net::Pipe();
        auto w = shadowaead::NewConn(x, c);
        (void)co_await w->Write(bytes("secret data"));
        // The exact size of the stream: a 32-byte salt, an 18-byte sealed length, the 11 bytes of
        // "secret data" and a 16-byte tag, 77 in all. ReadFull would wait forever for one more
        // byte.
        Bytes wire(32 + 18 + 11 + 16);
        auto st = co_await net::ReadFull(*y, wire);
        if (!st) co_return st;
        // Offset 53 is the fourth byte of the sealed payload. Salt and sealed length stay intact,
        // so the reader gets as far as the payload and must fail on its tag.
        wire[32 + 18 + 3] ^= 0x40;
        (void)co_await raw->Write(wire);
        Bytes buf(64);
        auto n = co_await reader->Read(buf);
        if (n) co_return Fail("tampered chunk delivered");
        // The failure has to last: nothing more is written to the pipe, and the second read must
        // report an error too instead of handing out data or starting on a new chunk.
        auto again = co_await reader->Read(buf);
        if (again) co_return Fail("read after failure delivered");
        co_return Status{};
      }(a, reader, *cipher));
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(AEADFraming, PacketEdges) {
  auto cipher = shadowaead::AESGCM(Bytes(16, 3));
  ASSERT_TRUE(cipher);
  Bytes pkt(16 + 16), plain(0);
  // An empty plaintext needs 16 bytes of salt, none of ciphertext and 16 of tag, which fills pkt
  // to the last byte. This is also the shortest packet Unpack accepts.
  ASSERT_EQ(*shadowaead::Pack(pkt, {}, **cipher), 32u);
  EXPECT_EQ(*shadowaead::Unpack(plain, pkt, **cipher), 0u);
  // One byte below salt plus tag. The length check has to catch this before the plaintext length
  // is computed, where 31 - 32 would wrap around.
  EXPECT_EQ(shadowaead::Unpack(plain, std::span(pkt).first(31), **cipher).error(), shadowaead::ErrShortPacket);
  Bytes small(10);
  // One byte of plaintext needs 16 + 1 + 16 = 33 bytes, so 10 are refused before a salt is drawn.
  EXPECT_EQ(shadowaead::Pack(small, bytes("x"), **cipher).error(), shadowaead::ErrShortBuffer);
}

TEST(StreamFraming, PeerAcceptedCiphertexts) {
  // 33 bytes: two full 16-byte AES blocks and one byte of a third, so the CFB and CTR rows also
  // cover the step from block to block and a partial last block. The ciphertexts are 33 bytes long
  // too, since these ciphers add no tag.
  const Bytes plain = unhex("017f0000011f9068656c6c6f2c20736861646f77736f636b732073747265616d21");
  struct Case {
    const char* name;
    const char* ct;
  } cases[] = {
      {"rc4-md5", "cf6aadecf1018835c34fe420dd53c29629dde182b0d9d44120a9a9bd314e902541"},
      {"aes-128-cfb", "df67c8c12239e024d97fcb46145125a544c4d333734112f988bf762c50958e273f"},
      {"aes-192-cfb", "80e1188f818358d24d661c00ad626b17ff204ad0c7a8a73afdc83ac92fa6f0478a"},
      {"aes-256-cfb", "0cb468b6ca4433b226e53acc396b2fdb572ffcc67254708020943c72a970a5523d"},
      {"aes-128-ctr", "df67c8c12239e024d97fcb46145125a54d832946e6d7b2196b5c235e498870013b"},
      {"aes-256-ctr", "0cb468b6ca4433b226e53acc396b2fdbef26b11ecb522f77ecc396e4e6bc7c8c32"},
      {"chacha20", "0733c8f31d125083c4d6e377b68c269a0e6d56098ff51e476eb73af347fc0416ca"},
      {"chacha20-ietf", "3b39690f9d975743bc84523136d6c83ef752a564ecf157a0d87e2fc16ffc843902"},
      {"xchacha20", "dad7efd4ccebff500cd3ef5b487262d43846229cd6b9515b2d246edad6cd271c4d"},
  };
  for (const auto& c : cases) {
    auto cipher = core::PickCipher(c.name, {}, "test");
    ASSERT_TRUE(cipher) << c.name;
    auto& s = dynamic_cast<const core::StreamCipher&>(**cipher);
    auto iv = counting(s.IVSize());
    // Encrypted in two calls: the keystream continues across them.
    auto enc = s.Cipher_->Encrypter(iv);
    ASSERT_TRUE(enc);
    Bytes out(plain.size());
    (*enc)->XORKeyStream(out.data(), plain.data(), 5);
    (*enc)->XORKeyStream(out.data() + 5, plain.data() + 5, plain.size() - 5);
    EXPECT_EQ(hex(out), c.ct) << c.name;
    // Decryption runs in place and in one call, although encryption was split after 5 bytes. Both
    // sides have to reach the same keystream position however the data is cut.
    auto dec = s.Cipher_->Decrypter(iv);
    (*dec)->XORKeyStream(out.data(), out.data(), out.size());
    EXPECT_EQ(out, plain) << c.name;
  }
}

TEST(StreamFraming, WriteIVAndPieces) {
  auto cipher = shadowstream::AESCFB(Bytes(16, 4));
  ASSERT_TRUE(cipher);
  auto [a, b] = net::Pipe();
  auto conn = shadowstream::NewConn(a, *cipher);
  // Asking for the IV early fixes it: the second call must return the same bytes, and the later
  // Write must send them. Code that mixes the IV into its own data before the first write depends
  // on this.
  auto iv1 = conn->ObtainWriteIV();
  auto iv2 = conn->ObtainWriteIV();
  ASSERT_TRUE(iv1 && iv2);
  EXPECT_EQ(Bytes(iv1->begin(), iv1->end()), Bytes(iv2->begin(), iv2->end()));
  Bytes data = counting(5000);
  auto wire = RunSync([](std::shared_ptr<shadowstream::Conn> w, net::ConnPtr raw, Bytes data) -> Task<Result<Bytes>> {
    auto n = co_await w->Write(data);
    if (!n) co_return Fail(n.error());
    // The IV goes out once, in front of the ciphertext, which is as long as the plaintext: 16 +
    // 5000 bytes.
    Bytes got(16 + data.size());
    auto st = co_await net::ReadFull(*raw, got);
    if (!st) co_return Fail(st.error());
    co_return got;
  }(conn, b, data));
  ASSERT_TRUE(wire);
  EXPECT_EQ(Bytes(wire->begin(), wire->begin() + 16), Bytes(iv1->begin(), iv1->end()));
  // Conn's output is decrypted here with a bare cipher in a single pass, so the pieces Write may
  // have cut the data into must form one continuous keystream.
  auto dec = (*cipher)->Decrypter(*iv1);
  (*dec)->XORKeyStream(wire->data() + 16, wire->data() + 16, data.size());
  EXPECT_EQ(Bytes(wire->begin() + 16, wire->end()), data);
  // A stream cipher datagram is an IV and ciphertext with no tag, so 16 bytes are a valid packet
  // with an empty plaintext and 15 are too few.
  Bytes pkt(16), out(0);
  EXPECT_EQ(*shadowstream::Unpack(out, pkt, **cipher), 0u);
  EXPECT_FALSE(shadowstream::Unpack(out, std::span(pkt).first(15), **cipher));
}

TEST(SS2022, SubkeyVectors) {
  struct Case {
    Bytes psk, salt;
    const char* subkey;
  } cases[] = {
      {counting(16), counting(16, 0x20), "8180421f8f56092ca7544a64ff852536"},
      {counting(32), counting(32, 0x20), "374fca03e4dae7f998fd7e59c1edfcc8e3197f4db1c19ca1671be3b66a92ddda"},
      {counting(16), counting(16, 0x30), "bd121aaf02d2c85e4f1e8f510871b752"},
      {counting(16), unhex("0102030405060708"), "b8473b44792f673ee36a405dfa755cc4"},
  };
  for (const auto& c : cases) {
    Bytes out(c.psk.size());
    // The size of the output span sets the length of the subkey, which is why out is made as long
    // as the key. The last row has an 8-byte salt: the salt need not be as long as the key.
    method::SessionSubkey(c.psk, c.salt, out);
    EXPECT_EQ(hex(out), c.subkey);
  }
  auto k = method::Parse2022Key("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->psk, counting(16));
  // The first of these is valid base64, but it decodes to 32 bytes where the aes-128 method needs
  // 16. A key of the wrong length has to be refused, not cut short.
  for (auto bad : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "not base64!", ""}) {
    EXPECT_FALSE(method::Parse2022Key("2022-blake3-aes-128-gcm", bad)) << bad;
  }
}

// Any 64-bit timestamp a peer sends is judged without overflow (2^63 and above included), and
// exactly the 30 seconds either way pass.
TEST(SS2022, TimeWindowForEveryValue) {
  // 2^63 is the first value that turns negative when read as a signed 64-bit number, so the cases
  // sit on both sides of it.
  constexpr uint64_t kTop = uint64_t{1} << 63;
  // Checked while compiling. In unsigned arithmetic 0 - UINT64_MAX is 1, so a plain subtraction
  // would take the two ends of the range for neighbours one second apart. They must be judged far
  // apart, while a true distance of 30 passes even at the very top.
  static_assert(!method::TimeWithin(kTop, 1'800'000'000) && !method::TimeWithin(UINT64_MAX, 0) &&
                method::TimeWithin(UINT64_MAX, UINT64_MAX - 30) && !method::TimeWithin(0, UINT64_MAX));
  const uint64_t now = method::UnixNow();
  struct Case {
    uint64_t ts;
    bool valid;
  } cases[] = {
      {now, true},         {now - 30, true},    {now + 30, true},          {now - 31, false},
      {now + 31, false},   {0, false},          {kTop - 1, false},         {kTop, false},
      {kTop + now, false}, {UINT64_MAX, false}, {UINT64_MAX - now, false},
  };
  for (const auto& c : cases) EXPECT_EQ(method::TimeValid(c.ts), c.valid) << c.ts;
}

// The salt pool remembers every salt for its window, forgets them after it, and holds a
// window's worth of salts without slowing down.
TEST(SS2022, SaltPool) {
  // Time stands still unless Advance is called, so the window's edge can be hit to the second
  // without sleeping.
  common::clock::FakeClock fake;
  common::clock::ScopedClock use(fake);
  method::saltPool pool;
  const Bytes a = counting(32), b = counting(32, 1), shortA = counting(16);
  EXPECT_TRUE(pool.CheckAndAdd(a));
  EXPECT_FALSE(pool.CheckAndAdd(a));
  EXPECT_TRUE(pool.CheckAndAdd(b));
  EXPECT_TRUE(pool.CheckAndAdd(shortA));  // a prefix is another salt
  fake.Advance(method::kSaltKeep);
  // At exactly kSaltKeep the salt is still known, and one second later it is gone. The refused
  // call in between must not renew it, or the pool would not be empty at the next check.
  EXPECT_FALSE(pool.CheckAndAdd(a));
  fake.Advance(std::chrono::seconds(1));
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_TRUE(pool.CheckAndAdd(a));
  // Many salts within one window: each is new once and known after.
  constexpr uint32_t kMany = 50000;
  Bytes salt(16);
  for (uint32_t i = 0; i < kMany; ++i) {
    // The counter fills the first four bytes and the other twelve stay zero, so the salts differ
    // from one another but are far from random. The pool has to tell them apart all the same.
    std::memcpy(salt.data(), &i, sizeof i);
    ASSERT_TRUE(pool.CheckAndAdd(salt)) << i;
  }
  for (uint32_t i = 0; i < kMany; ++i) {
    std::memcpy(salt.data(), &i, sizeof i);
    ASSERT_FALSE(pool.CheckAndAdd(salt)) << i;
  }
  // The extra one is a, which was added again after the window had passed. The clock has not moved
  // since, so none of the salts has expired.
  EXPECT_EQ(pool.Size(), kMany + 1);
  fake.Advance(method::kSaltKeep + std::chrono::seconds(1));
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(SS2022, RequestHeaderLayout) {
  // The published request: PSK16, salt 20..2f, T = 1700000000, 127.0.0.1:8080, no padding.
  auto k = method::Parse2022Key("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  auto aead = method::SessionAEAD(*k, counting(16, 0x20));
  ASSERT_TRUE(aead);
  shadowaead::chunkWriter w(std::move(*aead));
  // One zero byte for the type, eight for the timestamp (0x6553f100 is 1700000000) and two for the
  // length of the second part: 0x001b is 27. That matches var, with 7 bytes of address and port, 2
  // of zero padding length and 18 of HTTP request.
  Bytes fixed = unhex("00000000006553f100001b");
  Bytes var = unhex("017f0000011f900000474554202f20485454502f312e310d0a0d0a");
  // Each part carries a tag of its own: 11 + 16 = 27 and 27 + 16 = 43 bytes. Both are sealed by
  // the same writer, and the expected bytes hold for this order, fixed part first.
  Bytes a(fixed.size() + 16), b(var.size() + 16);
  w.Seal(a.data(), fixed);
  w.Seal(b.data(), var);
  EXPECT_EQ(hex(a), "ced439ccd5cb5800329747d4f1bdd9b7fde2110a3d7bc30b17e67b");
  EXPECT_EQ(hex(b), "1fa292e86bfdcc8a7aa7c240849a0705f37743b0c3e3512b249a5de1321871c72063b6cc03a352c141ab8f");
}

// A handler that answers every stream and datagram itself: streams are echoed, datagrams
// answered with "re:" in front.
class echoHandler final : public method::Handler {
 public:
  Task<void> NewConnection(common::task::Context, net::ConnPtr conn, net::Addr, socks5::Addr dest) override {
    lastDest = dest.String();
    Bytes buf(4096);
    for (;;) {
      // A failed read covers the client's normal close as well as real errors, and both end the
      // echo.
      auto n = co_await conn->Read(buf);
      if (!n) break;
      auto w = co_await conn->Write(std::span(buf).first(*n));
      if (!w) break;
    }
    (void)conn->Close();
  }
  // An ordinary function, not a coroutine, so it cannot wait for the answer to be sent; it
  // prepares the bytes and leaves the sending to a spawned task. A destination without an IP
  // address is answered from an empty AddrPort.
  void NewPacket(socks5::Addr dest, std::shared_ptr<constant::UDPPacket> packet) override {
    lastDest = dest.String();
    auto reply = std::make_shared<Bytes>(bytes("re:"));
    reply->insert(reply->end(), packet->Data().begin(), packet->Data().end());
    auto from = dest.UDPAddr().value_or(net::AddrPort{});
    // The coroutine takes the packet and the reply as parameters, which are kept in its own frame.
    // Captures would belong to the temporary lambda object, which is gone once this statement
    // ends, while the task may still be waiting in WriteBack.
    common::task::Spawn(
        [](std::shared_ptr<constant::UDPPacket> p, std::shared_ptr<Bytes> r, net::AddrPort f) -> Task<void> {
          (void)co_await p->WriteBack(*r, f);
          // The packet is released after WriteBack has finished, because it is the way back to the
          // client.
          p->Drop();
        }(packet, reply, from));
  }
  std::string lastDest;
};

// Hands every datagram that comes to u to the service, until u closes.
Task<void> serveDatagrams(std::shared_ptr<net::UdpConn> u, method::ServicePtr s) {
  for (;;) {
    // A new buffer for each datagram, as the service takes ownership of it below and may still
    // hold it when the next one arrives.
    auto buf = common::pool::Get(16384);
    auto r = co_await u->ReadFrom(buf.Bytes());
    // Closing the socket makes the pending read fail, and that is how this loop ends.
    if (!r) co_return;
    s->NewPacket(u, std::move(buf), r->first, r->second);
  }
}

// Our 2022 server on loopback: TCP and UDP, driven by the service directly.
struct server2022 {
  // Both sockets bind to port 0, so the system picks free ports and servers of different tests
  // cannot collide. Callers read the real ports from tcp and udp.
  explicit server2022(const std::string& method, const std::string& psk) : handler(std::make_shared<echoHandler>()) {
    service = *method::NewService(method, psk, 300s, 30s, handler);
    tcp = std::shared_ptr<net::TcpListener>(std::move(*net::ListenTcp({net::IPv4::loopback(), 0})));
    udp = *net::ListenUdp({net::IPv4::loopback(), 0});
    // The accept loop holds its own references to the listener and the service, so it can outlast
    // this object without dangling. It returns when Accept fails after Close.
    common::task::Spawn([](std::shared_ptr<net::TcpListener> l, method::ServicePtr s) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // A task per connection: a refused stream can be held open without an answer, and the loop
        // must accept the next one meanwhile.
        common::task::Spawn([](method::ServicePtr s, net::ConnPtr c) -> Task<void> {
          (void)co_await s->NewConnection(common::task::Context::Background(), c, c->RemoteAddr());
        }(s, *c));
      }
    }(tcp, service));
    common::task::Spawn(serveDatagrams(udp, service));
  }
  // Closing the sockets stops the accept and datagram loops. Nothing here waits for them, nor for
  // connections still being served; they live on the references they hold.
  ~server2022() {
    (void)tcp->Close();
    (void)udp->Close();
  }
  std::shared_ptr<echoHandler> handler;
  method::ServicePtr service;
  std::shared_ptr<net::TcpListener> tcp;
  std::shared_ptr<net::UdpConn> udp;
};

// The base64 form of counting(16), as SubkeyVectors checks, so vectors and live tests share one
// key.
const char* kPSK16 = "AAECAwQFBgcICQoLDA0ODw==";
const char* kPSK32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(SS2022, OurClientAgainstOurServerTCPAndUDP) {
  for (auto [name, psk] : {std::pair{"2022-blake3-aes-128-gcm", kPSK16},
                           {"2022-blake3-aes-256-gcm", kPSK32},
                           {"2022-blake3-chacha20-poly1305", kPSK32}}) {
    server2022 server(name, psk);
    auto m = method::NewMethod(name, psk);
    ASSERT_TRUE(m) << name;
    auto dest = *socks5::ParseAddr("example.com:80");
    // Both dials: header with padding now, and header riding the first write.
    for (bool early : {false, true}) {
      auto r = RunSync([](method::MethodPtr m, net::AddrPort at, socks5::Addr dest, bool early) -> Task<Result<Bytes>> {
        auto raw = co_await net::DialTcp(common::task::Context::Background(), at);
        if (!raw) co_return Fail(raw.error());
        net::ConnPtr c;
        if (early) {
          c = m->DialEarlyConn(*raw, dest);
        } else {
          auto d = co_await m->DialConn(*raw, dest);
          if (!d) co_return Fail(d.error());
          c = *d;
        }
        // Larger than a two-byte length can express (65535), so the client needs several chunks.
        // The handler echoes at most 4096 bytes at a time, which makes at least 25 chunks on the
        // way back.
        Bytes big = counting(100000);
        auto w = co_await c->Write(big);
        if (!w) co_return Fail(w.error());
        Bytes back(big.size());
        auto st = co_await net::ReadFull(*c, back);
        if (!st) co_return Fail(st.error());
        (void)c->Close();
        co_return back;
      }(*m, server.tcp->LocalAddr(), dest, early));
      ASSERT_TRUE(r) << name << ": " << r.error().Message();
      EXPECT_EQ(*r, counting(100000)) << name;
      EXPECT_EQ(server.handler->lastDest, "example.com:80");
    }
    auto u = RunSync([](method::MethodPtr m, net::AddrPort at) -> Task<Result<std::pair<Bytes, net::AddrPort>>> {
      auto sock = net::ListenUdp({net::IPv4::loopback(), 0});
      if (!sock) co_return Fail(sock.error());
      auto pc = m->DialPacketConn(*sock, at);
      // Nothing has to listen on port 8053: the handler answers by itself and gives the requested
      // destination as the source. The same address must therefore come back to the client as the
      // sender.
      net::AddrPort to{net::IPv4({127, 0, 0, 1}), 8053};
      Bytes buf(2048);
      std::optional<Result<std::pair<size_t, net::AddrPort>>> got;
      // A datagram may get lost, so "ping" is sent up to five times with a second's wait for each
      // answer. The loop stops at the first answer; got holds a result after the first attempt, so
      // reading its error below is valid.
      for (int attempt = 0; attempt < 5 && !(got && *got); ++attempt) {
        auto w = co_await pc->WriteTo(bytes("ping"), to);
        if (!w) co_return Fail(w.error());
        (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
        got = co_await pc->ReadFrom(buf);
      }
      (void)pc->Close();
      if (!*got) co_return Fail(got->error());
      buf.resize((*got)->first);
      co_return std::pair{buf, (*got)->second};
    }(*m, *server.udp->LocalAddr().ip));
    ASSERT_TRUE(u) << name << ": " << u.error().Message();
    // The "re:" in front proves that the answer was made by the handler and is not the client's
    // own datagram coming back.
    EXPECT_EQ(u->first, bytes("re:ping")) << name;
    EXPECT_EQ(u->second.String(), "127.0.0.1:8053");
  }
}

TEST(SS2022, EarlyConnectionReadStartedBeforeTheFirstWrite) {
  server2022 server("2022-blake3-aes-256-gcm", kPSK32);
  auto m = method::NewMethod("2022-blake3-aes-256-gcm", kPSK32);
  auto r = RunSync([](method::MethodPtr m, net::AddrPort at) -> Task<Result<Bytes>> {
    auto raw = co_await net::DialTcp(common::task::Context::Background(), at);
    if (!raw) co_return Fail(raw.error());
    auto c = m->DialEarlyConn(*raw, *socks5::ParseAddr("example.com:80"));
    // The relay's reading side may run first; it waits for the request to go out.
    auto reply = std::make_shared<common::task::Channel<Result<Bytes>>>(1);
    // The read is started on its own task before anything has been written. The channel has room
    // for one result, so the task can leave it there and finish even if nobody is receiving yet.
    common::task::Spawn([](net::ConnPtr c, std::shared_ptr<common::task::Channel<Result<Bytes>>> out) -> Task<void> {
      Bytes back(5);
      auto st = co_await net::ReadFull(*c, back);
      Result<Bytes> r = st ? Result<Bytes>(back) : Result<Bytes>(Fail(st.error()));
      (void)out->TrySend(std::move(r));
    }(c, reply));
    auto w = co_await c->Write(bytes("early"));
    if (!w) co_return Fail(w.error());
    // This must follow the write: the reading task needs the server's answer, and the server has
    // nothing to answer until the request is sent. Waiting here first would hang.
    auto got = co_await reply->Receive();
    (void)c->Close();
    if (!got) co_return Fail(got.error());
    co_return *got;
  }(*m, server.tcp->LocalAddr()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, bytes("early"));
}

TEST(SS2022, ReplayedFirstPacketIsRefusedWithoutAnswer) {
  server2022 server("2022-blake3-aes-128-gcm", kPSK16);
  auto m = method::NewMethod("2022-blake3-aes-128-gcm", kPSK16);
  ASSERT_TRUE(m);
  auto r = RunSync([](method::MethodPtr m, net::AddrPort at) -> Task<Status> {
    // Record what the client sends on a pipe, then play it to the server twice.
    auto [a, b] = net::Pipe();
    auto c = m->DialEarlyConn(a, *socks5::ParseAddr("example.com:80"));
    auto w = co_await c->Write(bytes("hello"));
    if (!w) co_return Fail(w.error());
    Bytes wire(4096);
    // With an early dial the header travels with the first data, so one read of the pipe yields
    // the complete request. Taking it raw keeps salt and timestamp as they were, which makes round
    // 1 an exact replay.
    auto n = co_await b->Read(wire);
    if (!n) co_return Fail(n.error());
    wire.resize(*n);
    // Round 0: the request; 1: the same bytes again; 2: a fresh request fed in two pieces.
    auto c2 = m->DialEarlyConn(a, *socks5::ParseAddr("example.com:80"));
    for (int round = 0; round < 3; ++round) {
      auto raw = co_await net::DialTcp(common::task::Context::Background(), at);
      if (!raw) co_return Fail(raw.error());
      if (round < 2) {
        (void)co_await (*raw)->Write(wire);
      } else {
        // A second connection draws its own salt, so this request is no replay. If it is refused,
        // the way it arrives must be the reason.
        auto w2 = co_await c2->Write(bytes("hello"));
        if (!w2) co_return Fail(w2.error());
        Bytes fresh(4096);
        // The request is cut after 10 bytes, inside the 16-byte salt, and the pause keeps the two
        // pieces from arriving together. The server's first read therefore sees less than a full
        // header, and it has to refuse the stream although the rest follows.
        auto n2 = co_await b->Read(fresh);
        if (!n2) co_return Fail(n2.error());
        (void)co_await (*raw)->Write(std::span(fresh).first(10));
        (void)co_await common::task::Sleep(common::task::Context::Background(), 200ms);
        (void)co_await (*raw)->Write(std::span(fresh).subspan(10, *n2 - 10));
      }
      Bytes buf(4096);
      (void)(*raw)->SetReadDeadline(std::chrono::steady_clock::now() + 1500ms);
      auto got = co_await (*raw)->Read(buf);
      (void)(*raw)->Close();
      if (round == 0 && !got) co_return Fail(Wrap(got.error(), "first request got no answer"));
      // The replay and the piecemeal request: no byte comes back, and no close at once either.
      if (round > 0 && got) co_return Fail(Sprintf("round %d was answered", round));
      // The read must run into its deadline. An end of stream or a reset would also mean "no
      // answer", but it would show the sender at once that the server had turned the request down.
      if (round > 0 && !common::errors::IsTimeout(got.error())) co_return Fail(Wrap(got.error(), "refused request"));
    }
    co_return Status{};
  }(*m, server.tcp->LocalAddr()));
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(AEADSaltFilter, ExactAndBounded) {
  shadowaead::SaltFilter f(4);
  // A salt of len equal bytes, so a single number names it in the checks below.
  auto salt = [](uint8_t i, size_t len = 16) { return Bytes(len, i); };
  for (uint8_t i = 1; i <= 4; ++i) EXPECT_TRUE(f.CheckAndAdd(salt(i))) << int(i);
  EXPECT_FALSE(f.CheckAndAdd(salt(1)));
  // A salt is its length too: a shorter one equal to a longer one's start is another salt.
  EXPECT_TRUE(f.CheckAndAdd(Bytes(17, 0)));
  // Padded to 32 bytes this one and the one before are the same zeros, so their stored lengths
  // alone keep them apart.
  EXPECT_TRUE(f.CheckAndAdd(Bytes(16, 0)));
  // The fifth entry started a new generation: the first four are still remembered.
  for (uint8_t i = 1; i <= 4; ++i) EXPECT_FALSE(f.CheckAndAdd(salt(i))) << int(i);
  // The current generation holds two salts here, so 10 and 11 fill it to four. Salt 12 then starts
  // a new one: the older generation becomes the two zero salts, 10 and 11, and salts 1 to 4 are
  // forgotten. Five remain.
  for (uint8_t i = 10; i < 13; ++i) EXPECT_TRUE(f.CheckAndAdd(salt(i)));
  EXPECT_LE(f.Size(), 8u);
  // The next generation forgets the oldest one, never more than that.
  EXPECT_TRUE(f.CheckAndAdd(salt(20)));
  // Salt 1 left with its generation and counts as new again, while 12 is still known from the
  // current one. The filter now holds four older salts and 12, 20 and 1, seven in all.
  EXPECT_TRUE(f.CheckAndAdd(salt(1)));
  EXPECT_FALSE(f.CheckAndAdd(salt(12)));
  EXPECT_LE(f.Size(), 8u);
  // Memory stays bounded under a flood.
  shadowaead::SaltFilter big(1000);
  // The counter makes each salt different, so each is accepted even after many generations have
  // come and gone. A false match would stop the test here.
  for (uint32_t i = 0; i < 100000; ++i) {
    Bytes s(32, 0);
    std::memcpy(s.data(), &i, sizeof i);
    ASSERT_TRUE(big.CheckAndAdd(s));
  }
  EXPECT_LE(big.Size(), 2000u);
}

// The AEAD server refuses a stream whose salt it saw before: a replayed request, and its own
// answer sent back to it, get no answer at all (as any other failed request).
TEST(AEADSaltFilter, ReplayedAndReflectedStreamsAndDatagramsAreRefused) {
  server2022 server("aes-128-gcm", "salt-pw");
  auto m = method::NewMethod("aes-128-gcm", "salt-pw");
  ASSERT_TRUE(m);
  auto r = RunSync([](method::MethodPtr m, net::AddrPort at) -> Task<Status> {
    auto [a, b] = net::Pipe();
    auto c = m->DialEarlyConn(a, *socks5::ParseAddr("example.com:80"));
    // The payload is itself an address header, so that the echo read as a request is valid.
    const Bytes payload = {0x01, 127, 0, 0, 1, 0x00, 0x50, 'x'};
    // A single write through the early connection puts salt, destination and payload on the pipe
    // together, and the read below records them as the request.
    auto w = co_await c->Write(payload);
    if (!w) co_return Fail(w.error());
    Bytes request(4096);
    auto n = co_await b->Read(request);
    if (!n) co_return Fail(n.error());
    request.resize(*n);
    Bytes answer;
    // Round 0: the request; 1: the same bytes again; 2: the server's answer to round 0.
    for (int round = 0; round < 3; ++round) {
      auto raw = co_await net::DialTcp(common::task::Context::Background(), at);
      if (!raw) co_return Fail(raw.error());
      // The answer was sealed under the same password and with a salt of its own, so it opens like
      // a client's stream, and its payload reads as an address. What marks it as reflected is that
      // the server has seen this salt when writing it.
      const Bytes& send = round == 2 ? answer : request;
      (void)co_await (*raw)->Write(send);
      Bytes buf(4096);
      (void)(*raw)->SetReadDeadline(std::chrono::steady_clock::now() + 1500ms);
      auto got = co_await (*raw)->Read(buf);
      (void)(*raw)->Close();
      if (round == 0) {
        if (!got) co_return Fail(Wrap(got.error(), "first request got no answer"));
        // The raw connection is read, so these bytes are still sealed and start with the server's
        // salt. Round 2 can send them back unchanged.
        answer.assign(buf.begin(), buf.begin() + *got);
        continue;
      }
      if (got) co_return Fail(Sprintf("round %d was answered", round));
      if (!common::errors::IsTimeout(got.error())) co_return Fail(Wrap(got.error(), "refused request"));
    }
    co_return Status{};
  }(*m, server.tcp->LocalAddr()));
  EXPECT_TRUE(r) << r.error().Message();

  // One datagram sent twice is answered once, and the answer sent back as a request is not
  // answered at all.
  auto answers = RunSync([](net::AddrPort at) -> Task<Result<int>> {
    // The packet is sealed by hand with the bare cipher. A client connection would draw a new salt
    // for each send, and the second datagram would not be a replay.
    auto cipher = core::PickCipher("aes-128-gcm", {}, "salt-pw");
    if (!cipher) co_return Fail(cipher.error());
    auto* aead = dynamic_cast<const core::AeadCipher*>(cipher->get());
    // Type 1 for IPv4, four address bytes, the port 0x1f95 (8085) and "ping": 11 bytes. With a
    // 16-byte salt and a 16-byte tag the packet has 43.
    Bytes plain = {0x01, 127, 0, 0, 1, 0x1f, 0x95, 'p', 'i', 'n', 'g'};
    Bytes pkt(256);
    auto n = shadowaead::Pack(pkt, plain, *aead->Cipher_);
    if (!n) co_return Fail(n.error());
    pkt.resize(*n);
    auto sock = net::ListenUdp({net::IPv4::loopback(), 0});
    if (!sock) co_return Fail(sock.error());
    int count = 0;
    Bytes answer;
    // Rounds 0 and 1 send the same packet, and round 2 sends back the answer that was caught.
    for (int i = 0; i < 3; ++i) {
      const Bytes& send = i < 2 ? pkt : answer;
      auto w = co_await (*sock)->WriteTo(send, at);
      if (!w) co_return Fail(w.error());
      Bytes buf(2048);
      (void)(*sock)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
      auto got = co_await (*sock)->ReadFrom(buf);
      // No answer within the second is the expected outcome for the replay and the reflection, so
      // it is not an error. It just leaves count as it is, and the total must come to 1.
      if (!got) continue;
      ++count;
      answer.assign(buf.begin(), buf.begin() + got->first);
    }
    (void)(*sock)->Close();
    co_return count;
  }(*server.udp->LocalAddr().ip));
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ(*answers, 1);
}

TEST(SS2022, IdentityHeaderVectors) {
  Bytes ipsk = counting(16), upsk = counting(16, 0xf0);
  EXPECT_EQ(hex(method::KeyHash(upsk)), "d8db378cdda2c7bf8eb7b81668b83822");
  EXPECT_EQ(hex(method::StreamIdentity(ipsk, counting(16, 0x20), upsk)), "5a9f116ad8e91a186f4a5f82fe28bd02");
  // Sixteen bytes, of which the last eight are zero because the list names just the first eight.
  uint8_t separate[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(hex(method::PacketIdentity(ipsk, separate, upsk)), "4fd26c01c6365c0064469f4220b6787a");
  // Identity keys are for the AES methods only.
  EXPECT_FALSE(method::Parse2022Key("2022-blake3-chacha20-poly1305", std::string(kPSK32) + ":" + kPSK32));
}

TEST(SS2022, IdentityKeysClientAgainstServer) {
  // iPSK:uPSK on both ends; a client that names another user is refused.
  const std::string upsk = "8PHy8/T19vf4+fr7/P3+/w==";  // f0 f1 ... ff
  // The identity key comes first and the user's key after the colon. Server and client take the
  // same combined form.
  const std::string both = std::string(kPSK16) + ":" + upsk;
  server2022 server("2022-blake3-aes-128-gcm", both);
  // The second client has the right identity key but puts that key in the user's place too. It can
  // address the server, yet it names a user the server does not know.
  for (auto [password, ok] : {std::pair{both, true}, {std::string(kPSK16) + ":" + kPSK16, false}}) {
    auto m = method::NewMethod("2022-blake3-aes-128-gcm", password);
    ASSERT_TRUE(m);
    auto r = RunSync([](method::MethodPtr m, net::AddrPort at) -> Task<Result<Bytes>> {
      auto raw = co_await net::DialTcp(common::task::Context::Background(), at);
      if (!raw) co_return Fail(raw.error());
      auto c = m->DialEarlyConn(*raw, *socks5::ParseAddr("example.com:80"));
      auto w = co_await c->Write(bytes("hello"));
      if (!w) co_return Fail(w.error());
      Bytes back(5);
      (void)(*raw)->SetReadDeadline(std::chrono::steady_clock::now() + 1500ms);
      // A refused client is not told so; the deadline above turns the silence into an error. The
      // server must therefore answer well within 1500 ms in the good case, and the bad case ends
      // instead of hanging.
      auto st = co_await net::ReadFull(*c, back);
      (void)c->Close();
      if (!st) co_return Fail(st.error());
      co_return back;
    }(*m, server.tcp->LocalAddr()));
    EXPECT_EQ(bool(r), ok) << password;
    if (ok && r) {
      EXPECT_EQ(*r, bytes("hello"));
    }
  }
  auto m = method::NewMethod("2022-blake3-aes-128-gcm", both);
  auto u = RunSync([](method::MethodPtr m, net::AddrPort at) -> Task<Result<Bytes>> {
    auto sock = net::ListenUdp({net::IPv4::loopback(), 0});
    if (!sock) co_return Fail(sock.error());
    auto pc = m->DialPacketConn(*sock, at);
    Bytes buf(2048);
    // The datagram form of the same two keys. As UDP may drop a packet, "ping" is repeated up to
    // five times, and the first answer that opens is returned.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto w = co_await pc->WriteTo(bytes("ping"), {net::IPv4({127, 0, 0, 1}), 8053});
      if (!w) co_return Fail(w.error());
      (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
      auto got = co_await pc->ReadFrom(buf);
      if (got) {
        buf.resize(got->first);
        co_return buf;
      }
    }
    co_return Fail("no answer");
  }(*m, *server.udp->LocalAddr().ip));
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, bytes("re:ping"));
}

TEST(Methods, NamesAreExact) {
  // Upper case and a trailing space are refused here, although PickCipher takes "RC4-MD5" and
  // "DuMmY" in any case. The message repeats the name exactly as it was given.
  for (auto name : {"AES-128-GCM", "aes-128-gcm ", "table", "camellia-128-cfb"}) {
    auto m = method::NewMethod(name, "x");
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().Message(), std::string("shadowsocks: unsupported method ") + name);
  }
  // The two layers also differ the other way round: "none" and "plain" are methods here, while
  // PickCipher rejects both.
  for (auto name : {"none", "plain", "dummy", "aes-128-ctr", "rc4-md5", "xchacha20", "aes-192-gcm"}) {
    EXPECT_TRUE(method::NewMethod(name, "x")) << name;
  }
}

// The stream contract for a Shadowsocks AEAD stream on both ends of a pipe.
const bool linked = testing_support::LinkConnContract();
template <const char* Method>
testing_support::ConnPair cipherPair() {
  // Both ends get the same cipher, and so the same key, which lets either of them read what the
  // other writes.
  auto cipher = *core::PickCipher(Method, {}, "contract");
  auto [x, y, link] = testing_support::SplitPipe();
  return {cipher->StreamConn(x), cipher->StreamConn(y), link};
}
// Named arrays because a string literal cannot be a template argument. With the name in the
// template, each method gets a plain function without parameters, which the case tables can hold.
constexpr char kAead[] = "aes-128-gcm", kStream[] = "aes-128-ctr", kChacha[] = "chacha20-ietf";
INSTANTIATE_TEST_SUITE_P(Shadowsocks, ConnContract,
                         ::testing::Values(testing_support::ConnCase{"Aead", cipherPair<kAead>, true},
                                           testing_support::ConnCase{"StreamCipher", cipherPair<kStream>, true},
                                           testing_support::ConnCase{"StreamChacha", cipherPair<kChacha>, true}),
                         testing_support::CaseName);

// The packet contract for the ciphers' datagram form, over two loopback UDP sockets (datagrams
// arrive whole or not at all: nothing to hold part-way).
template <const char* Method>
testing_support::PacketPair cipherPacketPair() {
  auto cipher = *core::PickCipher(Method, {}, "contract");
  auto a = *net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
  auto b = *net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
  // The two connections, then the addresses they are reached at. The ports were chosen by the
  // system, so they are read back from the sockets.
  return {cipher->PacketConn(a), cipher->PacketConn(b), *a->LocalAddr().ip, *b->LocalAddr().ip};
}
// A method's client datagrams (each behind its address) on both ends: the classic forms are
// the same both ways.
template <const char* Method>
testing_support::PacketPair methodPacketPair() {
  auto m = *method::NewMethod(Method, "contract");
  auto a = *net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
  auto b = *net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
  // A documentation address to which nothing is sent. It travels inside the sealed datagram, while
  // on the network the two sockets exchange packets directly, each taking the other for its
  // server. The receiving side reports it as the source, hence the same address for both ends.
  const auto to = *net::ParseAddrPort("192.0.2.1:53");
  return {m->DialPacketConn(a, *b->LocalAddr().ip), m->DialPacketConn(b, *a->LocalAddr().ip), to, to};
}

// What the service hands on: its decoded datagrams, queued for the peer's reads (and no
// pointer back to the peer, which holds the service).
using decodedDatagram = std::pair<socks5::Addr, std::shared_ptr<constant::UDPPacket>>;
class datagramQueue final : public method::Handler {
 public:
  // Only datagrams matter to this handler, so a stream is closed at once instead of being left
  // open without an answer.
  Task<void> NewConnection(common::task::Context, net::ConnPtr conn, net::Addr, socks5::Addr) override {
    (void)conn->Close();
    co_return;
  }
  // This cannot wait, so it offers the datagram to a queue of 64 and ignores the result. What the
  // queue does not take is lost, as UDP allows.
  void NewPacket(socks5::Addr dest, std::shared_ptr<constant::UDPPacket> packet) override {
    (void)got->TrySend({std::move(dest), std::move(packet)});
  }
  std::shared_ptr<common::task::Channel<decodedDatagram>> got =
      std::make_shared<common::task::Channel<decodedDatagram>>(64);
};

// The serving side of a method's UDP seen as a packet connection: what the service decoded
// from its socket comes out of ReadFrom (the address it was sent to as the source), and
// WriteTo answers through the last datagram's way back.
class servicePeer final : public net::PacketConn {
 public:
  // The receive loop holds the socket and the service, and the service holds the queue; none of
  // them points to the peer. The peer can therefore be destroyed without a reference cycle keeping
  // it alive.
  static std::shared_ptr<servicePeer> Start(const char* name, const char* psk) {
    auto peer = std::make_shared<servicePeer>();
    peer->service_ = *method::NewService(name, psk, 300s, 30s, peer->queue_);
    peer->udp_ = *net::ListenUdp({net::IPv4::loopback(), 0});
    common::task::Spawn(serveDatagrams(peer->udp_, peer->service_));
    return peer;
  }
  net::AddrPort Address() const { return *udp_->LocalAddr().ip; }

  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      // Close shuts the queue, which makes a waiting Receive fail and ends the read with that
      // error.
      auto d = co_await queue_->got->Receive();
      if (!d) co_return Fail(d.error());
      // Kept even if the datagram turns out too large for buf: it still shows WriteTo the latest
      // way back to the client.
      last_ = d->second;
      const auto data = d->second->Data();
      if (data.size() > buf.size()) continue;  // dropped whole, as every packet connection does
      std::copy(data.begin(), data.end(), buf.begin());
      co_return std::pair{data.size(), d->first.UDPAddr().value_or(net::AddrPort{})};
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    // Answers go back through a received datagram, so there is nowhere to send before the first
    // ReadFrom has returned one.
    if (!last_) co_return Fail("no client yet");
    co_return co_await last_->WriteBack(buf, to);
  }
  Status Close() override {
    // Two closes for two waiters: the queue releases a reader in ReadFrom, and the socket ends the
    // loop that feeds the service.
    queue_->got->Close();
    return udp_->Close();
  }
  net::Addr LocalAddr() const override { return udp_->LocalAddr(); }
  // The test's peer end waits without deadlines.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  common::task::Executor GetExecutor() const override { return udp_->GetExecutor(); }

 private:
  std::shared_ptr<datagramQueue> queue_ = std::make_shared<datagramQueue>();
  method::ServicePtr service_;
  std::shared_ptr<net::UdpConn> udp_;
  std::shared_ptr<constant::UDPPacket> last_;  // the reader's own
};
// A 2022 method's client datagrams against the 2022 service on loopback (datagrams: nothing
// to hold part-way).
template <const char* Method>
testing_support::PacketPair ss2022PacketPair() {
  // The key length follows from the name: the aes-128 method needs 16 bytes, the other one used
  // here 32.
  const char* psk = std::string_view(Method).find("128") != std::string_view::npos ? kPSK16 : kPSK32;
  auto peer = servicePeer::Start(Method, psk);
  auto m = *method::NewMethod(Method, psk);
  auto pc = m->DialPacketConn(*net::ListenUdp({net::IPv4::loopback(), 0}), peer->Address());
  // The client's first datagram gives the service its way back.
  const auto dst = *net::ParseAddrPort("192.0.2.1:53");
  EXPECT_TRUE(RunSync(pc->WriteTo(bytes("open"), dst)));
  Bytes buf(64);
  // Reading here sets the peer's way back and takes the four bytes of "open" off the queue, so the
  // contract tests start with an empty one and may write from either side.
  auto first = RunSync(peer->ReadFrom(buf));
  EXPECT_TRUE(first && first->first == 4);
  // The same address twice: the service reports the client's destination as the source, and the
  // peer's answers carry the address they are written to.
  return {pc, peer, dst, dst};
}
constexpr char k2022Aes[] = "2022-blake3-aes-128-gcm", k2022Chacha[] = "2022-blake3-chacha20-poly1305";
INSTANTIATE_TEST_SUITE_P(Shadowsocks, PacketConnContract,
                         ::testing::Values(testing_support::PacketCase{"MethodAeadUdp", methodPacketPair<kAead>},
                                           testing_support::PacketCase{"AeadUdp", cipherPacketPair<kAead>},
                                           testing_support::PacketCase{"StreamCipherUdp", cipherPacketPair<kStream>},
                                           testing_support::PacketCase{"Ss2022AesUdp", ss2022PacketPair<k2022Aes>},
                                           testing_support::PacketCase{"Ss2022ChachaUdp",
                                                                       ss2022PacketPair<k2022Chacha>}),
                         testing_support::PacketCaseName);
}  // namespace
}  // namespace core::transport::shadowsocks

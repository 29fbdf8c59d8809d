/*
 * Runs the body codecs without a server: bytes sealed by a BodyWriter go over a pipe, or in
 * scripted pieces, to a BodyReader built from equal parameters, and the plaintext or error that
 * comes out is compared. Writer and reader share no object, so both must start from the same keys
 * and meet the chunks in the order they were sealed. One golden value pins the wire format itself,
 * which a round trip cannot do, since matching mistakes on both sides would cancel out.
 */
#include "core/transport/vmess/body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/vmess/xudp.hpp"
#include "testing/script_conn.hpp"

namespace core::transport::vmess {
namespace {

using common::task::RunSync;
using Bytes = std::vector<uint8_t>;

// The high four bits of a byte come first, so 0x98 gives "98" and the text reads in wire order.
std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// IV holds 0 to 15 and Key 16 to 31, so sealing is repeatable and separate calls with the same
// arguments give writer and reader equal keys.
BodyParams params(uint8_t security, uint8_t options) {
  BodyParams p;
  p.Security = security;
  p.Options = options;
  for (int i = 0; i < 16; ++i) p.IV[i] = static_cast<uint8_t>(i), p.Key[i] = static_cast<uint8_t>(16 + i);
  return p;
}

TEST(VmessBody, GoldenFirstGCMChunk) {
  BodyWriter w(params(SecurityAES128GCM, OptionChunkStream | OptionChunkMasking));
  Bytes out(64);
  Bytes hello{'h', 'e', 'l', 'l', 'o'};
  // n is 23 here: 2 bytes of masked length, 5 of ciphertext and a 16-byte tag, hence the 46 hex
  // digits below.
  size_t n = w.Seal(hello, out);
  EXPECT_EQ(hexOf(std::span(out).first(n)), "985dc76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f");
}

// Writes through one codec and reads through the other over a pipe.
TEST(VmessBody, EverySecurityAndOptionRoundTrips) {
  const uint8_t S = OptionChunkStream, M = OptionChunkMasking, P = OptionGlobalPadding, A = OptionAuthenticatedLength;
  struct Case {
    uint8_t security, options;
  };
  // With options 0 the body has no chunk framing, so in those cases it ends when the pipe is
  // closed.
  const Case cases[] = {{SecurityAES128GCM, S | M | P},
                        {SecurityChaCha20Poly1305, S | M | P},
                        {SecurityAES128GCM, S | M | P | A},
                        {SecurityChaCha20Poly1305, S | A},
                        {SecurityAES128GCM, S},
                        {SecurityNone, S | M},
                        {SecurityNone, 0},
                        {SecurityAES128CFB, S},
                        {SecurityAES128CFB, S | M},
                        {SecurityAES128CFB, 0},
                        {SecurityZero, S | M}};
  Bytes data(50000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  for (const auto& c : cases) {
    auto [a, b] = net::Pipe();
    BodyWriter w(params(c.security, c.options));
    BodyReader r(params(c.security, c.options));
    // Room for both Seal calls, with 128 bytes over for what SealEnd adds.
    Bytes wire(w.SealedSize(data.size()) + w.SealedSize(7) + 128);
    size_t n = w.Seal(data, wire);
    // The same writer carries on from the call before, so the results must lie on the wire in call
    // order; the 7-byte piece checks that a short write after a long one still decodes.
    n += w.Seal(std::span(data).first(7), std::span(wire).subspan(n));
    n += w.SealEnd(std::span(wire).subspan(n));
    auto got = RunSync([](net::ConnPtr a, net::ConnPtr b, Bytes wire, BodyReader& r) -> Task<Result<Bytes>> {
      // Writing is a task of its own, so the loop below can drain the pipe while the write is
      // still waiting. Everything is passed as a parameter because a coroutine keeps those in its
      // frame, while captures would stay in the lambda object, a temporary that may be gone when
      // the task resumes.
      common::task::Spawn(a->GetExecutor(), [](net::ConnPtr a, Bytes wire) -> Task<void> {
        (void)co_await a->Write(wire);
        (void)a->Close();
      }(a, std::move(wire)));
      Bytes all, buf(3000);
      for (;;) {
        auto k = co_await r.Read(*b, buf, false);
        if (!k) {
          if (k.error() == errors::ErrEOF) break;
          co_return Fail(k.error());
        }
        all.insert(all.end(), buf.begin(), buf.begin() + *k);
      }
      co_return all;
    }(a, b, Bytes(wire.begin(), wire.begin() + n), r));
    ASSERT_TRUE(got) << int(c.security) << "/" << int(c.options) << ": " << got.error().Message();
    Bytes want = data;
    want.insert(want.end(), data.begin(), data.begin() + 7);
    EXPECT_EQ(*got, want) << int(c.security) << "/" << int(c.options);
  }
}

// A reader whose buffer grows while the stream's pieces fill it and shrinks after a short one:
// under any split of the wire and any read size, every byte arrives once and in order.
TEST(VmessBody, BulkReadsUnderAnySplitOfTheWire) {
  const uint8_t S = OptionChunkStream, M = OptionChunkMasking, P = OptionGlobalPadding, A = OptionAuthenticatedLength;
  Bytes data(1 << 20);
  // i * 7 alone repeats every 256 bytes, so a block moved by that distance would go unnoticed. The
  // i / 251 term breaks the repeat: index 0 gives 0, but index 256 gives 1792 + 1, which is 1 as a
  // byte.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  struct Case {
    uint8_t security, options;
    std::vector<size_t> pieces;  // the wire's pieces, repeated to its end
    size_t readSize;
  };
  const Case cases[] = {
      {SecurityAES128GCM, S | M | P, {65536}, 262144},
      {SecurityAES128GCM, S | M | P, {65536, 65536, 100, 65536, 70000, 5}, 262144},
      {SecurityChaCha20Poly1305, S | A, {65536, 400000, 1}, 3000},
      {SecurityAES128CFB, S | M, {65536, 65536, 65536, 17}, 262144},
      {SecurityNone, S, {99999, 65536}, 65536},
  };
  for (const auto& c : cases) {
    BodyWriter w(params(c.security, c.options));
    Bytes wire(w.SealedSize(data.size()) + 128);
    size_t n = w.Seal(data, wire);
    n += w.SealEnd(std::span(wire).subspan(n));
    std::vector<testing_support::ScriptConn::Step> script;
    for (size_t at = 0, i = 0; at < n; ++i) {
      // The sizes are used in rotation and the last piece is cut to what is left: with {65536,
      // 400000, 1} the fourth piece is 65536 again.
      const size_t k = std::min(c.pieces[i % c.pieces.size()], n - at);
      script.emplace_back(std::string(wire.begin() + at, wire.begin() + at + k));
      at += k;
    }
    auto src = std::make_shared<testing_support::ScriptConn>(script);
    BodyReader r(params(c.security, c.options));
    auto got = RunSync([](net::ConnPtr src, BodyReader& r, size_t readSize) -> Task<Result<Bytes>> {
      Bytes all, buf(readSize);
      for (;;) {
        auto k = co_await r.Read(*src, buf, false);
        if (!k) {
          if (k.error() == errors::ErrEOF) co_return all;
          co_return Fail(k.error());
        }
        all.insert(all.end(), buf.begin(), buf.begin() + *k);
      }
    }(src, r, c.readSize));
    ASSERT_TRUE(got) << int(c.security) << "/" << c.pieces.size() << ": " << got.error().Message();
    EXPECT_TRUE(*got == data) << int(c.security) << "/" << c.pieces.size() << ": got " << got->size();
  }
}

TEST(VmessBody, DamageAndTruncationAreErrors) {
  auto p = [] { return params(SecurityAES128GCM, OptionChunkStream | OptionChunkMasking); };
  BodyWriter w(p());
  Bytes wire(200);
  Bytes data(100, 7);
  size_t n = w.Seal(data, wire);
  struct Case {
    std::string name;
    // How many bytes of the wire are kept from its start: n leaves it whole and 0 leaves nothing.
    size_t cut;
    size_t flip;  // byte to damage, or SIZE_MAX
    Error want;
  };
  // The 100 data bytes seal to n = 118 (2 + 100 + 16), so n - 1 is the last tag byte and n - 10
  // ends inside the tag. An end before the first byte of a chunk is a plain EOF, one inside a
  // chunk an unexpected EOF.
  const Case cases[] = {{"flipped tag", n, n - 1, ErrChunk},
                        {"cut in the middle", n - 10, SIZE_MAX, errors::ErrUnexpectedEOF},
                        {"clean end before a chunk", 0, SIZE_MAX, errors::ErrEOF}};
  for (const auto& c : cases) {
    Bytes bytes(wire.begin(), wire.begin() + c.cut);
    // flip indexes the shortened copy, so it has to be smaller than cut.
    if (c.flip != SIZE_MAX) bytes[c.flip] ^= 1;
    auto [a, b] = net::Pipe();
    BodyReader r(p());
    auto got = RunSync([](net::ConnPtr a, net::ConnPtr b, Bytes bytes, BodyReader& r) -> Task<Result<size_t>> {
      if (!bytes.empty()) (void)co_await a->Write(bytes);
      (void)a->Close();
      Bytes buf(1000);
      co_return co_await r.Read(*b, buf, false);
    }(a, b, bytes, r));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().Message();
  }
}

TEST(VmessBody, DatagramsAreWholeOrRefused) {
  auto p = [] {
    return params(SecurityChaCha20Poly1305, OptionChunkStream | OptionChunkMasking | OptionGlobalPadding);
  };
  BodyWriter w(p());
  Bytes big(MaxDatagram + 1);
  Bytes out(big.size() + 128);
  // The refused datagram and the empty one below must leave the writer's state as it was: the
  // reader starts fresh and has to decode d1 as the first chunk.
  EXPECT_EQ(w.SealDatagram(big, out).error(), ErrDatagramTooLarge);
  EXPECT_EQ(*w.SealDatagram({}, out), 0u);  // nothing is sent for an empty datagram
  Bytes d1(1200, 1), d2(30000, 2), d3(700, 3);
  size_t n = *w.SealDatagram(d1, out);
  Bytes wire(out.begin(), out.begin() + n);
  Bytes out2(d2.size() + 128);
  n = *w.SealDatagram(d2, out2);
  wire.insert(wire.end(), out2.begin(), out2.begin() + n);
  n = *w.SealDatagram(d3, out2);
  wire.insert(wire.end(), out2.begin(), out2.begin() + n);
  auto [a, b] = net::Pipe();
  BodyReader r(p());
  auto sizes = RunSync([](net::ConnPtr a, net::ConnPtr b, Bytes wire, BodyReader& r) -> Task<std::vector<size_t>> {
    (void)co_await a->Write(wire);
    std::vector<size_t> got;
    Bytes buf(2000);  // the second datagram does not fit: dropped whole, never cut or split
    // Two reads serve three datagrams: the first returns 1200, the second passes over the 30000
    // and returns 700. A failed read is recorded as 0, which the comparison then reports.
    for (int i = 0; i < 2; ++i) {
      auto k = co_await r.Read(*b, buf, true);
      got.push_back(k ? *k : 0);
    }
    co_return got;
  }(a, b, wire, r));
  EXPECT_EQ(sizes, (std::vector<size_t>{1200, 700}));
}

}  // namespace
}  // namespace core::transport::vmess

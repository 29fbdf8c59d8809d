/*
 * Computes BLAKE3 hashes, keyed hashes and derived keys over input that may arrive in pieces.
 * Update buffers one block of the current chunk and compresses it once more input shows that it is
 * not the last. Finished chunks pass to pushChunkCV, which merges them into a stack of subtree
 * values. Finalize builds the last node from the buffer, folds the stack into it and expands the
 * root to the requested length. The modes differ only in the key words and flags given to the
 * constructor.
 */
#include "core/common/crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace core::common::crypto {
namespace {

// Serves both as the key words of the unkeyed modes and as state words 8 to 11 of every
// compression.
constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Distinct bits, combined with OR, that keep equal input in different roles or modes from giving
// equal results.
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;
constexpr size_t kChunkLen = 1024;

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t s[16], int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Mixes the four columns of the 4x4 state, then its diagonals. The diagonals need the finished
// columns, but the calls within each group touch separate words.
inline void round(uint32_t s[16], const uint32_t m[16]) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The compression function: all 16 words of the final state.
void compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t blockLen, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    blockLen,
                    flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    round(s, m);
    // The message words are not used after the seventh round, so the last permutation is skipped.
    if (r == 6) break;
    uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    std::memcpy(m, p, sizeof m);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    // cv is read after out[i] is written, so out must not overlap cv; the callers pass a separate
    // buffer.
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Reads little-endian words whatever the host's byte order: bytes 01 02 00 00 give 0x0201. n
// should be a multiple of 4, as leftover bytes are ignored.
void wordsFromBytes(const uint8_t* b, size_t n, uint32_t* w) {
  for (size_t i = 0; i < n / 4; ++i) {
    w[i] =
        uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 | uint32_t{b[4 * i + 3]} << 24;
  }
}

// What is left to compress for a node: from it come either its chaining value or, at the
// root, any number of output bytes.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    compress(cv, block, counter, blockLen, flags, full);
    std::memcpy(out, full, 32);
  }
  // The counter here numbers output blocks and replaces the node's own. For 100 bytes it
  // compresses twice and takes 36 bytes from the second block, so a shorter output is a prefix of
  // a longer one.
  void RootBytes(std::span<uint8_t> out) const {
    uint64_t blockCounter = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      uint32_t words[16];
      compress(cv, block, blockCounter++, blockLen, flags | kRoot, words);
      for (size_t i = 0; i < 64 && pos < out.size(); ++i, ++pos) {
        out[pos] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
      }
    }
  }
};

Output parentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o{};
  // A parent starts from the key words, not from a child's value; the two children fill its
  // 64-byte block, left one first.
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.blockLen = 64;
  o.flags = kParent | flags;
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  // The key is kept apart from the chunk's running value because each new chunk and each parent
  // starts from it again.
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(chunk_.cv, key, sizeof chunk_.cv);
  chunk_.flags = flags;
}

Blake3 Blake3::Keyed(std::span<const uint8_t, 32> key) {
  uint32_t words[8];
  wordsFromBytes(key.data(), 32, words);
  return Blake3(words, kKeyedHash);
}

// Works in two stages: the context is hashed to 32 bytes, which then become the key words for
// hashing the material. The result still needs Update with that material.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  uint8_t key[32];
  ctx.Finalize(key);
  uint32_t words[8];
  wordsFromBytes(key, 32, words);
  return Blake3(words, kDeriveKeyMaterial);
}

// totalChunks counts the chunk being pushed and must not be zero, or the loop would not end. At 4
// (binary 100) it merges twice, with chunk 2 and then with the pair 0-1, leaving one entry for all
// four.
void Blake3::pushChunkCV(const uint32_t cv[8], uint64_t totalChunks) {
  uint32_t merged[8];
  std::memcpy(merged, cv, 32);
  // A completed subtree is merged with its left sibling once per trailing zero bit of the
  // chunk count: that many pairs are complete.
  while ((totalChunks & 1) == 0) {
    parentOutput(stack_[--stackLen_], merged, key_, flags_).ChainingValue(merged);
    totalChunks >>= 1;
  }
  std::memcpy(stack_[stackLen_++], merged, 32);
}

void Blake3::Update(std::span<const uint8_t> in) {
  while (!in.empty()) {
    // Must come before the block test: a full chunk also has a full block, and compressing that as
    // an ordinary block would omit kChunkEnd.
    if (chunk_.Len() == kChunkLen) {
      // The chunk is full and more input follows, so it is not the root: finish it.
      uint32_t words[16];
      wordsFromBytes(chunk_.block, 64, words);
      Output o{};
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, words, 64);
      o.counter = chunk_.counter;
      o.blockLen = chunk_.blockLen;
      o.flags = chunk_.flags | chunk_.StartFlag() | kChunkEnd;
      uint32_t cv[8];
      o.ChainingValue(cv);
      uint64_t total = chunk_.counter + 1;
      pushChunkCV(cv, total);
      std::memcpy(chunk_.cv, key_, 32);
      chunk_.counter = total;
      chunk_.blockLen = 0;
      chunk_.blocksCompressed = 0;
      std::memset(chunk_.block, 0, 64);
    }
    // Fill the chunk; a full block is compressed only when more input follows it.
    if (chunk_.blockLen == 64) {
      uint32_t words[16];
      wordsFromBytes(chunk_.block, 64, words);
      uint32_t out[16];
      compress(chunk_.cv, words, chunk_.counter, 64, chunk_.flags | chunk_.StartFlag(), out);
      std::memcpy(chunk_.cv, out, 32);
      ++chunk_.blocksCompressed;
      chunk_.blockLen = 0;
      // Finalize loads all 64 bytes whatever blockLen says, so bytes beyond the input must be
      // zero.
      std::memset(chunk_.block, 0, 64);
    }
    // The steps above have emptied any full block, so at least one byte is taken and the loop
    // advances.
    size_t want = std::min<size_t>(64 - chunk_.blockLen, kChunkLen - chunk_.Len());
    size_t take = std::min(want, in.size());
    std::memcpy(chunk_.block + chunk_.blockLen, in.data(), take);
    chunk_.blockLen = static_cast<uint8_t>(chunk_.blockLen + take);
    in = in.subspan(take);
  }
}

// Works on a copy of the state, so it can be repeated or followed by more Update calls. Empty
// input still gives one zero block of length 0.
void Blake3::Finalize(std::span<uint8_t> out) const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv, 32);
  wordsFromBytes(chunk_.block, 64, o.block);
  o.counter = chunk_.counter;
  o.blockLen = chunk_.blockLen;
  o.flags = chunk_.flags | chunk_.StartFlag() | kChunkEnd;
  // Goes from the newest, smallest subtree to the oldest, each being the left sibling of all that
  // follows it. With three chunks, chunk 2 is still in chunk_ and joins the stacked pair 0-1.
  for (int i = stackLen_ - 1; i >= 0; --i) {
    uint32_t cv[8];
    o.ChainingValue(cv);
    o = parentOutput(stack_[i], cv, key_, flags_);
  }
  // kRoot is added only here, once no parent remains; the values taken in the loop must not carry
  // it.
  o.RootBytes(out);
}

std::array<uint8_t, 32> Blake3::Sum256(std::span<const uint8_t> in) {
  Blake3 h;
  h.Update(in);
  std::array<uint8_t, 32> out{};
  h.Finalize(out);
  return out;
}

// Runs both stages in one call; out may have any length, and its size does not change the bytes it
// shares with a longer one.
void Blake3::DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace core::common::crypto

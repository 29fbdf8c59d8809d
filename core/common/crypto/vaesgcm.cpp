#include "core/common/crypto/vaesgcm.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>
#endif

namespace core::common::crypto {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Only the functions marked so use the vector instructions: the rest of the binary (and this
// file's own set-up) must run on any x86-64, and nothing here runs before HaveVAESGCM said yes.
#define VORLA_VAES __attribute__((target("avx2,aes,pclmul,vaes,vpclmulqdq")))

// The expanded key: each round key in both halves of a register, and the powers of the hash
// key in GHASH's byte-reflected form, paired as the sixteen blocks of a stride need them, with
// their halves XORed for the Karatsuba products.
struct alignas(32) gcmKey {
  __m256i rk[15];
  __m256i h[8];               // [H^16 | H^15], [H^14 | H^13], ..., [H^2 | H^1] (low half first)
  __m256i hk[8];              // the same, each power's two halves XORed into its low quadword
  __m128i pow[17], powk[17];  // H^1 ... H^17 alone, for the last blocks
  int rounds = 0;
};

constexpr size_t kStride = 256;  // sixteen blocks

VORLA_VAES inline __m256i load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VORLA_VAES inline void store256(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

VORLA_VAES inline __m128i reverse128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}
VORLA_VAES inline __m256i reverse256(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_broadcastsi128_si256(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)));
}

// The 256-bit carry-less product hi:lo, with its middle terms mid still apart, of byte-reflected
// field elements, reduced to one: the product of bit-reflected values is one bit short, so it is
// shifted left by one before the reduction modulo x^128 + x^7 + x^2 + x + 1. Both steps are
// linear, so products summed before it are reduced once.
VORLA_VAES inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  const __m128i carryLo = _mm_srli_epi32(lo, 31);
  const __m128i carryHi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carryLo, 12);
  lo = _mm_or_si128(lo, _mm_slli_si128(carryLo, 4));
  hi = _mm_or_si128(_mm_or_si128(hi, _mm_slli_si128(carryHi, 4)), across);

  const __m128i a =
      _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i spill = _mm_srli_si128(a, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, spill);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

// A value's two quadwords XORed into its low one (in each lane), for a Karatsuba middle product.
VORLA_VAES inline __m128i halves(__m128i x) { return _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e)); }
VORLA_VAES inline __m256i halves(__m256i x) { return _mm256_xor_si256(x, _mm256_shuffle_epi32(x, 0x4e)); }

VORLA_VAES inline __m128i gfmul(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return reduce(lo, mid, hi);
}

VORLA_VAES inline __m128i foldLanes(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// y folded with the sixteen blocks at p (as they are in memory): three carry-less products a
// pair of blocks, one reduction.
VORLA_VAES inline __m128i ghash16(const gcmKey& k, __m128i y, const uint8_t* p) {
  __m256i lo = _mm256_setzero_si256(), mid = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    __m256i d = reverse256(load256(p + 32 * j));
    if (j == 0) d = _mm256_xor_si256(d, _mm256_inserti128_si256(_mm256_setzero_si256(), y, 0));
    lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(d, k.h[j], 0x00));
    hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(d, k.h[j], 0x11));
    mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(halves(d), k.hk[j], 0x00));
  }
  const __m128i l = foldLanes(lo), h = foldLanes(hi);
  return reduce(l, _mm_xor_si128(_mm_xor_si128(foldLanes(mid), l), h), h);
}

// y folded with the m <= 17 blocks at p, the same way a block at a time.
VORLA_VAES inline __m128i ghashBlocks(const gcmKey& k, __m128i y, const uint8_t* p, size_t m) {
  __m128i lo = _mm_setzero_si128(), mid = _mm_setzero_si128(), hi = _mm_setzero_si128();
  for (size_t j = 0; j < m; ++j) {
    __m128i d = reverse128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)));
    if (j == 0) d = _mm_xor_si128(d, y);
    const __m128i& h = k.pow[m - 1 - j];
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(d, h, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(d, h, 0x11));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(halves(d), k.powk[m - 1 - j], 0x00));
  }
  return reduce(lo, _mm_xor_si128(_mm_xor_si128(mid, lo), hi), hi);
}

// One block alone (the hash key, the tag's mask): once a key or a record.
VORLA_VAES inline __m128i encryptBlock(const gcmKey& k, __m128i x) {
  x = _mm_xor_si128(x, _mm256_castsi256_si128(k.rk[0]));
  for (int r = 1; r < k.rounds; ++r) x = _mm_aesenc_si128(x, _mm256_castsi256_si128(k.rk[r]));
  return _mm_aesenclast_si128(x, _mm256_castsi256_si128(k.rk[k.rounds]));
}

// The lengths block GHASH ends with, at p: the associated data's bits (none) and the text's,
// each 64-bit big-endian.
inline void putLengths(uint8_t* p, size_t n) {
  const uint64_t bits = __builtin_bswap64(static_cast<uint64_t>(n) * 8);
  std::memset(p, 0, 8);
  std::memcpy(p + 8, &bits, 8);
}

// XORs the keystream of 2N counter blocks, from the byte-reflected counter pair ctr on, into
// the 32N bytes at src, writing them to dst (which may be src).
template <int Rounds, int N>
VORLA_VAES inline void xorKeystream(const gcmKey& k, __m256i ctr, const uint8_t* src, uint8_t* dst) {
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  __m256i x[N];
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    x[j] = _mm256_xor_si256(reverse256(ctr), k.rk[0]);
    ctr = _mm256_add_epi32(ctr, two);
  }
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) {
    const __m256i rk = k.rk[r];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) x[j] = _mm256_aesenc_epi128(x[j], rk);
  }
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    x[j] = _mm256_aesenclast_epi128(x[j], k.rk[Rounds]);
    store256(dst + 32 * j, _mm256_xor_si256(x[j], load256(src + 32 * j)));
  }
}

// Clears a buffer that held text or keystream; the empty asm keeps the compiler from dropping
// the stores to a buffer it sees unused afterwards.
inline void wipe(void* p, size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// A text of one block or less (a Shadowsocks length, a short datagram): the nonce's own block
// and the text's go through the rounds together, in one register, and the text's block and the
// lengths block are folded with one reduction.
template <int Rounds>
VORLA_VAES void cryptShort(const gcmKey& k, __m128i j0, uint8_t* dst, const uint8_t* src, size_t n, bool encrypt,
                           uint8_t tag[16]) {
  __m256i x = _mm256_add_epi32(_mm256_broadcastsi128_si256(reverse128(j0)), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
  x = _mm256_xor_si256(reverse256(x), k.rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) x = _mm256_aesenc_epi128(x, k.rk[r]);
  x = _mm256_aesenclast_epi128(x, k.rk[Rounds]);
  const __m128i mask = _mm256_castsi256_si128(x), keystream = _mm256_extracti128_si256(x, 1);

  // The text's block, zero-padded, then the lengths block.
  alignas(16) uint8_t b[32] = {};
  for (size_t i = 0; i < n; ++i) b[i] = src[i];
  putLengths(b + 16, n);
  const __m128i in = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i out = _mm_xor_si128(in, keystream);
  // Bytes below n are all ones: the keystream past the text stays out of the hash.
  const __m128i kept = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)),
                                      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  _mm_store_si128(reinterpret_cast<__m128i*>(b), encrypt ? _mm_and_si128(out, kept) : in);
  const __m128i y = n > 0 ? ghashBlocks(k, _mm_setzero_si128(), b, 2) : ghashBlocks(k, _mm_setzero_si128(), b + 16, 1);
  alignas(16) uint8_t o[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(o), out);
  for (size_t i = 0; i < n; ++i) dst[i] = o[i];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), _mm_xor_si128(reverse128(y), mask));
  wipe(b, sizeof b);
  wipe(o, sizeof o);
}

// Encrypts (or decrypts) n bytes of src into dst, which may be the same, and writes the tag.
// The counter of the first block is 2: 1 is the nonce's own block, which masks the tag.
template <int Rounds>
VORLA_VAES void crypt(const gcmKey& k, const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n, bool encrypt,
                      uint8_t tag[16]) {
  alignas(16) uint8_t j0b[16] = {};
  std::memcpy(j0b, nonce, 12);
  j0b[15] = 1;
  const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(j0b));
  if (n <= 16) {
    cryptShort<Rounds>(k, j0, dst, src, n, encrypt, tag);
    return;
  }
  const __m128i mask = encryptBlock(k, j0);
  // Counters kept byte-reflected, so that the last four bytes (the big-endian block counter) are
  // the low 32-bit lane, which adds with the wrap-around GCM's counter has.
  __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(reverse128(j0)), _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 1));
  const __m256i sixteen = _mm256_set_epi32(0, 0, 0, 16, 0, 0, 0, 16);
  const __m256i eight = _mm256_set_epi32(0, 0, 0, 8, 0, 0, 0, 8), four = _mm256_set_epi32(0, 0, 0, 4, 0, 0, 0, 4);
  __m128i y = _mm_setzero_si128();

  size_t i = 0;
  for (; i + kStride <= n; i += kStride) {
    if (!encrypt) y = ghash16(k, y, src + i);
    xorKeystream<Rounds, 8>(k, ctr, src + i, dst + i);
    ctr = _mm256_add_epi32(ctr, sixteen);
    if (encrypt) y = ghash16(k, y, dst + i);
  }

  // The rest (n - i, which the compiler sees bounded this way), zero-padded to whole blocks,
  // then the lengths block. Its keystream comes in runs of up to four pairs of blocks.
  const size_t left = n % kStride, blocks = (left + 15) / 16;
  alignas(32) uint8_t buf[kStride + 16] = {};
  if (left > 0) std::memcpy(buf, src + i, left);
  if (!encrypt) {
    putLengths(buf + 16 * blocks, n);
    y = ghashBlocks(k, y, buf, blocks + 1);
  }
  uint8_t* p = buf;
  for (size_t pairs = (left + 31) / 32; pairs > 0;) {
    if (pairs >= 4) {
      xorKeystream<Rounds, 4>(k, ctr, p, p);
      ctr = _mm256_add_epi32(ctr, eight);
      p += 128;
      pairs -= 4;
    } else if (pairs >= 2) {
      xorKeystream<Rounds, 2>(k, ctr, p, p);
      ctr = _mm256_add_epi32(ctr, four);
      p += 64;
      pairs -= 2;
    } else {
      xorKeystream<Rounds, 1>(k, ctr, p, p);
      p += 32;
      pairs -= 1;
    }
  }
  if (left > 0) std::memcpy(dst + i, buf, left);
  if (encrypt) {
    std::memset(buf + left, 0, sizeof buf - left);
    putLengths(buf + 16 * blocks, n);
    y = ghashBlocks(k, y, buf, blocks + 1);
  }
  wipe(buf, sizeof buf);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), _mm_xor_si128(reverse128(y), mask));
}

// The AES key schedule, a word at a time: SubWord and RotWord come from AESKEYGENASSIST on the
// word placed in its second lane, so one loop serves the three key lengths.
VORLA_VAES void expandKey(std::span<const uint8_t> key, gcmKey& k) {
  const int nk = static_cast<int>(key.size() / 4);
  const int rounds = nk + 6;
  uint32_t w[60];
  std::memcpy(w, key.data(), key.size());
  uint32_t rcon = 1;
  for (int i = nk; i < 4 * (rounds + 1); ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      const __m128i x = _mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, static_cast<int>(t), 0), 0);
      t = static_cast<uint32_t>(_mm_extract_epi32(x, 1)) ^ rcon;
      rcon = (rcon << 1) ^ ((rcon & 0x80) != 0 ? 0x11b : 0);
    } else if (nk > 6 && i % nk == 4) {
      const __m128i x = _mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, static_cast<int>(t), 0), 0);
      t = static_cast<uint32_t>(_mm_extract_epi32(x, 0));
    }
    w[i] = w[i - nk] ^ t;
  }
  for (int r = 0; r <= rounds; ++r) {
    k.rk[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r)));
  }
  k.rounds = rounds;
  wipe(w, sizeof w);

  k.pow[0] = reverse128(encryptBlock(k, _mm_setzero_si128()));
  for (int e = 1; e < 17; ++e) k.pow[e] = gfmul(k.pow[e - 1], k.pow[0]);
  for (int e = 0; e < 17; ++e) k.powk[e] = halves(k.pow[e]);
  for (int j = 0; j < 8; ++j) {
    k.h[j] = _mm256_set_m128i(k.pow[14 - 2 * j], k.pow[15 - 2 * j]);
    k.hk[j] = halves(k.h[j]);
  }
}

VORLA_VAES void cryptAny(const gcmKey& k, const uint8_t* nonce, uint8_t* dst, const uint8_t* src, size_t n,
                         bool encrypt, uint8_t tag[16]) {
  switch (k.rounds) {
    case 10:
      crypt<10>(k, nonce, dst, src, n, encrypt, tag);
      break;
    case 12:
      crypt<12>(k, nonce, dst, src, n, encrypt, tag);
      break;
    default:
      crypt<14>(k, nonce, dst, src, n, encrypt, tag);
      break;
  }
}

class vaesGCM final : public AEAD {
 public:
  ~vaesGCM() override { wipe(&key_, sizeof key_); }
  size_t NonceSize() const override { return 12; }

  Status Rekey(std::span<const uint8_t> key) override {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Fail(aesKeySizeError(key.size()));
    expandKey(key, key_);
    return {};
  }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    cryptAny(key_, nonce, dst, src.data(), src.size(), true, dst + src.size());
  }

  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    if (src.size() < kTagSize) return false;
    const size_t n = src.size() - kTagSize;
    // The tag is kept before the decryption, which may run in place over it.
    uint8_t want[kTagSize], got[kTagSize];
    std::memcpy(want, src.data() + n, kTagSize);
    cryptAny(key_, nonce, dst, src.data(), n, false, got);
    return CRYPTO_memcmp(want, got, kTagSize) == 0;
  }

 private:
  gcmKey key_{};
};

}  // namespace

bool HaveVAESGCM() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq");
  }();
  return have;
}

AEADPtr NewVAESGCM(std::span<const uint8_t> key) {
  if (!HaveVAESGCM() || (key.size() != 16 && key.size() != 24 && key.size() != 32)) return nullptr;
  auto a = std::make_unique<vaesGCM>();
  (void)a->Rekey(key);
  return a;
}

#else

bool HaveVAESGCM() { return false; }
AEADPtr NewVAESGCM(std::span<const uint8_t>) { return nullptr; }

#endif

}  // namespace core::common::crypto

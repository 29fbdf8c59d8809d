#include <gtest/gtest.h>

#include "testing/udp_echo.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/common/crypto/blake3.hpp"
#include "core/common/crypto/cipher.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/crypto/vaesgcm.hpp"
#include "core/common/crypto/vectorgcm.hpp"

namespace core::common::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(std::string_view h) { return testing_support::Unhex(h); }
std::string hex(std::span<const uint8_t> b) { return testing_support::Hex(b); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The input of the published BLAKE3 vectors: bytes 0, 1, ..., 250, 0, 1, ...
Bytes vectorInput(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

TEST(Blake3, PublishedHashVectors) {
  // Lengths around the block (64) and chunk (1024) edges and over several tree levels.
  struct Case {
    size_t len;
    const char* hash;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
  };
  for (const auto& c : cases) {
    auto in = vectorInput(c.len);
    EXPECT_EQ(hex(Blake3::Sum256(in)), c.hash) << "length " << c.len;
    // Fed in odd pieces, the tree comes out the same.
    Blake3 h;
    for (size_t pos = 0; pos < in.size();) {
      size_t step = std::min<size_t>(in.size() - pos, 63 + pos % 7);
      h.Update(std::span(in).subspan(pos, step));
      pos += step;
    }
    uint8_t out[32];
    h.Finalize(out);
    EXPECT_EQ(hex(out), c.hash) << "length " << c.len << " in pieces";
  }
}

TEST(Blake3, DeriveKeyAndExtendedOutput) {
  const char* context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  uint8_t out[32];
  Blake3::DeriveKey(context, {}, out);
  EXPECT_EQ(hex(out), "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
  Blake3::DeriveKey(context, vectorInput(1), out);
  EXPECT_EQ(hex(out), "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c");
  // A shorter output is the head of the longer one; a longer one starts with the digest.
  uint8_t shortOut[16];
  Blake3::DeriveKey(context, vectorInput(1), shortOut);
  EXPECT_EQ(hex(shortOut), hex(std::span(out).first(16)));
  uint8_t longOut[100];
  Blake3 h;
  h.Finalize(longOut);
  EXPECT_EQ(hex(std::span(longOut).first(32)), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(RC4, RFC6229Vectors) {
  struct Case {
    const char* key;
    size_t offset;
    const char* stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
      {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& c : cases) {
    auto s = NewStream(StreamKind::RC4, unhex(c.key), {}, true);
    ASSERT_TRUE(s);
    Bytes skip(c.offset), out(16);
    (*s)->XORKeyStream(skip.data(), skip.data(), skip.size());
    (*s)->XORKeyStream(out.data(), out.data(), out.size());
    EXPECT_EQ(hex(out), c.stream) << c.key << " at " << c.offset;
  }
}

// RFC 2202's HMAC vectors (a short key, a text key, a key longer than the block) and the empty
// key, the two digests taking turns as they do in the callers; then the same from a second thread.
TEST(HMAC, RFC2202VectorsAndDigests) {
  struct Case {
    bool md5;
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {true, Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {false, Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {true, {'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {false, {'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {true, Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {false, Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {true, {}, "", "74e6f7298a9c2d168935f58c001bad88"},
      {false, {}, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  auto check = [&] {
    for (const auto& c : cases) {
      auto mac = c.md5 ? hex(HMACMD5(c.key, text(c.data))) : hex(HMACSHA1(c.key, text(c.data)));
      EXPECT_EQ(mac, c.mac) << c.data;
    }
    EXPECT_EQ(hex(MD5(text("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(MD5(text("a"), text("bc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(SHA1(text("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(SHA256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  };
  check();
  std::thread(check).join();
}

// Published keystream vectors: AES-128 CFB and CTR (SP 800-38A, first block), ChaCha20 with a zero
// key and nonce (RFC 8439, the first block of either nonce form), fed in two uneven pieces; and one
// AES block (FIPS 197) both ways.
TEST(Stream, PublishedVectorsAndAESBlock) {
  const std::string zeros(64, '0');  // 32 zero bytes in hex
  struct Case {
    StreamKind kind;
    const char* key;
    const char* iv;
    const char* plain;
    const char* out;
  } cases[] = {
      {StreamKind::AESCFB, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172a", "3b3fd92eb72dad20333449f8e83cfb4a"},
      {StreamKind::AESCTR, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "6bc1bee22e409f96e93d7e117393172a", "874d6191b620e3261bef6864990db6ce"},
      {StreamKind::ChaCha20, zeros.c_str(), "0000000000000000", zeros.c_str(),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
      {StreamKind::ChaCha20IETF, zeros.c_str(), "000000000000000000000000", zeros.c_str(),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
  };
  for (const auto& c : cases) {
    auto s = NewStream(c.kind, unhex(c.key), unhex(c.iv), true);
    ASSERT_TRUE(s) << c.out;
    Bytes buf = unhex(c.plain);
    (*s)->XORKeyStream(buf.data(), buf.data(), 5);
    (*s)->XORKeyStream(buf.data() + 5, buf.data() + 5, buf.size() - 5);
    EXPECT_EQ(hex(buf), c.out);
  }
  auto cfb = NewStream(StreamKind::AESCFB, unhex(cases[0].key), unhex(cases[0].iv), false);
  ASSERT_TRUE(cfb);
  Bytes back = unhex(cases[0].out);
  (*cfb)->XORKeyStream(back.data(), back.data(), back.size());
  EXPECT_EQ(hex(back), cases[0].plain);

  auto b = NewAESBlock(unhex("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(b);
  Bytes block = unhex("00112233445566778899aabbccddeeff");
  (*b)->Encrypt(block.data());
  EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
  (*b)->Decrypt(block.data());
  EXPECT_EQ(hex(block), "00112233445566778899aabbccddeeff");
}

TEST(HKDF, RFC5869SHA1) {
  Bytes out(42);
  HKDFSHA1(Bytes(11, 0x0b), unhex("000102030405060708090a0b0c"), "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", out);
  EXPECT_EQ(hex(out), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(AEAD, SealOpenInPlaceAndTamper) {
  for (auto [kind, keyLen] : {std::pair{AEADKind::AESGCM, 16},
                              {AEADKind::AESGCM, 32},
                              {AEADKind::ChaCha20Poly1305, 32},
                              {AEADKind::XChaCha20Poly1305, 32}}) {
    auto a = NewAEAD(kind, Bytes(keyLen, 7));
    ASSERT_TRUE(a);
    Bytes nonce((*a)->NonceSize(), 1);
    Bytes buf(100 + kTagSize, 0);
    for (int i = 0; i < 100; ++i) buf[i] = static_cast<uint8_t>(i);
    (*a)->Seal(buf.data(), nonce.data(), std::span(buf).first(100));
    Bytes sealed = buf;
    ASSERT_TRUE((*a)->Open(buf.data(), nonce.data(), buf));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(buf[i], i);
    sealed[5] ^= 1;
    EXPECT_FALSE((*a)->Open(sealed.data(), nonce.data(), sealed));
    // An empty plaintext seals to the bare tag and opens again.
    Bytes tag(kTagSize);
    (*a)->Seal(tag.data(), nonce.data(), {});
    EXPECT_TRUE((*a)->Open(tag.data(), nonce.data(), tag));
    EXPECT_FALSE((*a)->Open(tag.data(), nonce.data(), std::span(tag).first(15)));
  }
  EXPECT_EQ(NewAEAD(AEADKind::AESGCM, Bytes(20)).error().Message(), "crypto/aes: invalid key size 20");
  EXPECT_FALSE(NewAEAD(AEADKind::ChaCha20Poly1305, Bytes(16)));
}

// Published AES-GCM vectors (no additional data): each is sealed and opened out of place and in
// place, by a fresh object and by one rekeyed from another key, and refused with a flipped tag bit.
TEST(AEAD, PublishedVectors) {
  struct Case {
    AEADKind kind;
    const char* key;
    const char* nonce;
    const char* plain;
    const char* sealed;  // ciphertext then tag
  } cases[] = {
      {AEADKind::AESGCM, "00000000000000000000000000000000", "000000000000000000000000", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {AEADKind::AESGCM, "00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {AEADKind::AESGCM, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7"
       "ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
       "7"
       "3d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {AEADKind::AESGCM, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7"
       "ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
       "a"
       "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    Bytes key = unhex(c.key), nonce = unhex(c.nonce), plain = unhex(c.plain);
    auto fresh = NewAEAD(c.kind, key);
    auto rekeyed = NewAEAD(c.kind, Bytes(key.size(), 0x99));
    ASSERT_TRUE(fresh && rekeyed);
    ASSERT_TRUE((*rekeyed)->Rekey(key));
    for (AEAD* a : {fresh->get(), rekeyed->get()}) {
      Bytes out(plain.size() + kTagSize);
      a->Seal(out.data(), nonce.data(), plain);
      EXPECT_EQ(hex(out), c.sealed) << c.key;
      Bytes inPlace = plain;
      inPlace.resize(plain.size() + kTagSize);
      a->Seal(inPlace.data(), nonce.data(), std::span(inPlace).first(plain.size()));
      EXPECT_EQ(hex(inPlace), c.sealed) << c.key << " in place";

      Bytes opened(plain.size());
      ASSERT_TRUE(a->Open(opened.data(), nonce.data(), out)) << c.key;
      EXPECT_EQ(opened, plain);
      Bytes forged = out;
      forged.back() ^= 0x80;
      EXPECT_FALSE(a->Open(opened.data(), nonce.data(), forged)) << c.key;
      // A refused record leaves nothing behind: the next one opens, in place.
      ASSERT_TRUE(a->Open(inPlace.data(), nonce.data(), inPlace)) << c.key;
      EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<long>(plain.size())), plain);
    }
  }
}

// libsodium's own ChaCha20-Poly1305 and AES-256-GCM as the reference, sealing apart and in
// place, over the sizes where a record meets the vector code's strides in different places (64 or
// more bytes past a multiple of 128, from 2 KiB) and the ones around them.
TEST(AEAD, MatchesLibsodiumAtEverySize) {
  ASSERT_GE(sodium_init(), 0);
  Bytes key(32), nonce(12);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  struct Ref {
    AEADKind kind;
    int (*seal)(unsigned char*, unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                const unsigned char*, unsigned long long, const unsigned char*, const unsigned char*,
                const unsigned char*);
  };
  std::vector<Ref> refs = {{AEADKind::ChaCha20Poly1305, crypto_aead_chacha20poly1305_ietf_encrypt_detached}};
  // libsodium has AES-GCM only where the processor has AES-NI.
  if (crypto_aead_aes256gcm_is_available() != 0)
    refs.push_back({AEADKind::AESGCM, crypto_aead_aes256gcm_encrypt_detached});
  for (const auto& ref : refs) {
    auto a = NewAEAD(ref.kind, key);
    ASSERT_TRUE(a);
    for (size_t n : {0, 1, 2, 63, 1000, 2047, 2111, 2112, 2175, 4095, 16320, 16383, 16384, 16448, 49151}) {
      Bytes plain(n);
      for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + n);
      Bytes want(n + kTagSize);
      ref.seal(want.data(), want.data() + n, nullptr, plain.data(), n, nullptr, 0, nullptr, nonce.data(), key.data());
      Bytes got(n + kTagSize);
      (*a)->Seal(got.data(), nonce.data(), plain);
      ASSERT_EQ(got, want) << "size " << n;
      Bytes inPlace = plain;
      inPlace.resize(n + kTagSize);
      (*a)->Seal(inPlace.data(), nonce.data(), std::span(inPlace).first(n));
      ASSERT_EQ(inPlace, want) << "size " << n << " in place";
      Bytes buf = want;
      ASSERT_TRUE((*a)->Open(buf.data(), nonce.data(), buf)) << "size " << n;
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << "size " << n;
      // A flipped bit in the part fed second is refused.
      want[n > 0 ? n - 1 : n] ^= 1;
      EXPECT_FALSE((*a)->Open(buf.data(), nonce.data(), want)) << "size " << n;
    }
  }
}

// OpenSSL's AES-GCM seal of plain, for checking the vector ones against.
Bytes opensslSeal(const Bytes& key, const Bytes& nonce, std::span<const uint8_t> plain) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  Bytes out(plain.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct vectorGCM {
  const char* name;
  AEADPtr (*make)(std::span<const uint8_t>);
};

// The vector AES-GCMs (what NewAEAD hands out where the processor has AES instructions: the
// multi-buffer library's, or our 256-bit vector AES one) against OpenSSL's, for every key size,
// over lengths around their 16-byte blocks and their 8- and 48-block strides, with the output
// apart and in place; a flipped bit anywhere is refused.
TEST(AEAD, VectorAESGCMMatchesOpenSSL) {
  for (const vectorGCM& impl : {vectorGCM{"multi-buffer", NewMultiBufferAESGCM}, vectorGCM{"vaes", NewVAESGCM}}) {
    for (size_t keyLen : {16, 24, 32}) {
      Bytes key(keyLen), nonce(12);
      for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(i * 13 + keyLen);
      for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0x40 + i);
      AEADPtr v = impl.make(key);
      if (v == nullptr) {
        std::printf("%s AES-GCM: not on this processor\n", impl.name);
        break;
      }
      for (size_t n :
           {0, 1, 15, 16, 17, 112, 127, 128, 129, 143, 255, 256, 257, 767, 768, 769, 1000, 16383, 16384, 65535}) {
        SCOPED_TRACE(testing::Message() << impl.name << ", " << keyLen << " bytes of key, size " << n);
        Bytes plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 29 + n);
        const Bytes want = opensslSeal(key, nonce, plain);

        Bytes apart(n + kTagSize);
        v->Seal(apart.data(), nonce.data(), plain);
        ASSERT_EQ(apart, want);
        Bytes inPlace = plain;
        inPlace.resize(n + kTagSize);
        v->Seal(inPlace.data(), nonce.data(), std::span(inPlace).first(n));
        ASSERT_EQ(inPlace, want) << "in place";
        ASSERT_TRUE(v->Open(inPlace.data(), nonce.data(), inPlace));
        ASSERT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin()));
        for (size_t at : {size_t{0}, n / 2, n + kTagSize - 1}) {
          Bytes forged = want;
          forged[at] ^= 0x10;
          Bytes out(n);
          EXPECT_FALSE(v->Open(out.data(), nonce.data(), forged)) << "bit at " << at;
        }
      }
    }
  }
}

// Random keys, nonces and lengths at odd offsets, each on a rekeyed object of another key
// length: our vector AES-GCM seals what OpenSSL seals, in place, and opens it again.
TEST(AEAD, VAESGCMRandomCasesMatchOpenSSL) {
  Bytes probe(32);
  if (NewVAESGCM(probe) == nullptr) GTEST_SKIP() << "no vector AES on this processor";
  std::mt19937 rng(7);
  auto fill = [&](Bytes& b) {
    for (auto& x : b) x = static_cast<uint8_t>(rng());
  };
  for (int round = 0; round < 300; ++round) {
    Bytes key(std::array<size_t, 3>{16, 24, 32}[round % 3]), nonce(12);
    fill(key);
    fill(nonce);
    AEADPtr v = NewVAESGCM(probe);
    ASSERT_TRUE(v->Rekey(key));
    const size_t n = rng() % 3000, offset = rng() % 31;
    SCOPED_TRACE(testing::Message() << "round " << round << ", size " << n << ", offset " << offset);
    Bytes plain(n);
    fill(plain);
    const Bytes want = opensslSeal(key, nonce, plain);
    Bytes buf(offset + n + kTagSize);
    std::copy(plain.begin(), plain.end(), buf.begin() + static_cast<ptrdiff_t>(offset));
    v->Seal(buf.data() + offset, nonce.data(), std::span(buf).subspan(offset, n));
    ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + static_cast<ptrdiff_t>(offset)));
    ASSERT_TRUE(v->Open(buf.data() + offset, nonce.data(), std::span(buf).subspan(offset)));
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin() + static_cast<ptrdiff_t>(offset)));
  }
}

}  // namespace
}  // namespace core::common::crypto

// The cost of one AEAD record at the sizes the proxy protocols use: a 2-byte sealed length, a
// 16 KiB Shadowsocks payload, a 48 KiB datagram-sized one. Beside crypto::AEAD's Seal and Open it
// runs the same cipher as one endless stream (no per-record setup) and libsodium's AEADs, so the
// gap between them is the per-call overhead; each vector AES-GCM NewAEAD may choose, alone; and
// VMess's two-byte SHAKE128 length mask.
//
//   build/aead_bench --benchmark_filter='AES256'
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "core/common/crypto/cipher.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/crypto/shake128.hpp"
#include "core/common/crypto/vaesgcm.hpp"
#include "core/common/crypto/vectorgcm.hpp"

namespace {

namespace crypto = core::common::crypto;

struct Kind {
  crypto::AEADKind kind;
  size_t keyLen;
};
constexpr Kind kKinds[] = {
    {crypto::AEADKind::AESGCM, 16},
    {crypto::AEADKind::AESGCM, 32},
    {crypto::AEADKind::ChaCha20Poly1305, 32},
    {crypto::AEADKind::XChaCha20Poly1305, 32},
};

crypto::AEADPtr newAEAD(const Kind& k) {
  auto a = crypto::NewAEAD(k.kind, std::vector<uint8_t>(k.keyLen, 0x42));
  if (!a) std::abort();
  return std::move(*a);
}

// The nonce moves on per record as the protocols' counters do.
void bump(std::vector<uint8_t>& nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

void finish(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["ns/record"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void sealRecords(benchmark::State& state, crypto::AEAD& a) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> nonce(a.NonceSize()), buf(n + crypto::kTagSize, 0x5a);
  for (auto _ : state) {
    a.Seal(buf.data(), nonce.data(), std::span(buf).first(n));
    bump(nonce);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state, n);
}

void BM_Seal(benchmark::State& state, Kind k) { sealRecords(state, *newAEAD(k)); }

void BM_Open(benchmark::State& state, Kind k) {
  size_t n = static_cast<size_t>(state.range(0));
  auto a = newAEAD(k);
  std::vector<uint8_t> nonce(a->NonceSize()), sealed(n + crypto::kTagSize, 0x5a), out(n);
  a->Seal(sealed.data(), nonce.data(), std::span(sealed).first(n));
  for (auto _ : state) {
    if (!a->Open(out.data(), nonce.data(), sealed)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, n);
}

// Each vector AES-GCM NewAEAD may pick, alone (skipped where this processor lacks it).
using makeGCM = crypto::AEADPtr (*)(std::span<const uint8_t>);
void BM_SealOn(benchmark::State& state, makeGCM make, size_t keyLen) {
  auto a = make(std::vector<uint8_t>(keyLen, 0x42));
  if (a == nullptr) {
    state.SkipWithError("not on this processor");
    return;
  }
  sealRecords(state, *a);
}

// Setting up: a new AEAD per connection direction, a new key per datagram.
void BM_New(benchmark::State& state, Kind k) {
  for (auto _ : state) benchmark::DoNotOptimize(newAEAD(k));
  finish(state, 0);
}

void BM_Rekey(benchmark::State& state, Kind k) {
  auto a = newAEAD(k);
  std::vector<uint8_t> key(k.keyLen, 0x17);
  for (auto _ : state) {
    if (!a->Rekey(key)) std::abort();
    key[0]++;
  }
  finish(state, 0);
}

// A Shadowsocks subkey (per connection direction, per datagram) and the digests of the VMess
// header keys.
void BM_SubkeyHKDF(benchmark::State& state) {
  std::vector<uint8_t> psk(32, 0x42), salt(32, 0x17), out(32);
  for (auto _ : state) {
    crypto::HKDFSHA1(psk, salt, "ss-subkey", out);
    salt[0]++;
  }
  finish(state, 0);
}

void BM_Digest(benchmark::State& state) {
  std::vector<uint8_t> in(64, 0x42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::MD5(in));
    benchmark::DoNotOptimize(crypto::SHA256(in));
  }
  finish(state, 0);
}

// The same cipher run as one stream with a single setup: what the bytes alone cost.
void BM_Stream(benchmark::State& state, const EVP_CIPHER* cipher) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(32, 0x42), iv(12), buf(n, 0x5a);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv.data()) != 1) std::abort();
  for (auto _ : state) {
    int len = 0;
    if (EVP_EncryptUpdate(c, buf.data(), &len, buf.data(), static_cast<int>(n)) != 1) std::abort();
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(c);
  finish(state, n);
}

// libsodium's AEADs, one record per call.
void BM_SodiumAES256(benchmark::State& state) {
  if (sodium_init() < 0 || crypto_aead_aes256gcm_is_available() == 0) {
    state.SkipWithError("no AES-GCM in libsodium on this processor");
    return;
  }
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(32, 0x42), nonce(12), buf(n + 16, 0x5a);
  crypto_aead_aes256gcm_state st;
  crypto_aead_aes256gcm_beforenm(&st, key.data());
  for (auto _ : state) {
    crypto_aead_aes256gcm_encrypt_detached_afternm(buf.data(), buf.data() + n, nullptr, buf.data(), n, nullptr, 0,
                                                   nullptr, nonce.data(), &st);
    bump(nonce);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state, n);
}

void BM_SodiumChaCha(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(32, 0x42), nonce(12), buf(n + 16, 0x5a);
  for (auto _ : state) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + n, nullptr, buf.data(), n, nullptr, 0,
                                                       nullptr, nonce.data(), key.data());
    bump(nonce);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state, n);
}

void BM_Shake128Next16(benchmark::State& state) {
  std::vector<uint8_t> iv(16, 0x42);
  crypto::Shake128 s(iv);
  for (auto _ : state) benchmark::DoNotOptimize(s.Next16());
  finish(state, 2);
}

// A sealed length, a short read, the largest Shadowsocks payload and a round 16 KiB (the two differ
// in how the Poly1305 code meets its tail), a large datagram.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(2)->Arg(1000)->Arg(16383)->Arg(16384)->Arg(48 << 10); }

BENCHMARK_CAPTURE(BM_Seal, AES128GCM, kKinds[0])->Apply(sizes);
BENCHMARK_CAPTURE(BM_Seal, AES256GCM, kKinds[1])->Apply(sizes);
BENCHMARK_CAPTURE(BM_Seal, ChaCha20Poly1305, kKinds[2])->Apply(sizes);
BENCHMARK_CAPTURE(BM_Seal, XChaCha20Poly1305, kKinds[3])->Apply(sizes);
BENCHMARK_CAPTURE(BM_Open, AES128GCM, kKinds[0])->Apply(sizes);
BENCHMARK_CAPTURE(BM_Open, AES256GCM, kKinds[1])->Apply(sizes);
BENCHMARK_CAPTURE(BM_Open, ChaCha20Poly1305, kKinds[2])->Apply(sizes);
BENCHMARK_CAPTURE(BM_Open, XChaCha20Poly1305, kKinds[3])->Apply(sizes);
BENCHMARK_CAPTURE(BM_SealOn, AES128GCM_MultiBuffer, crypto::NewMultiBufferAESGCM, 16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_SealOn, AES128GCM_VAES, crypto::NewVAESGCM, 16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_SealOn, AES256GCM_MultiBuffer, crypto::NewMultiBufferAESGCM, 32)->Apply(sizes);
BENCHMARK_CAPTURE(BM_SealOn, AES256GCM_VAES, crypto::NewVAESGCM, 32)->Apply(sizes);
BENCHMARK_CAPTURE(BM_New, AES128GCM, kKinds[0]);
BENCHMARK_CAPTURE(BM_New, ChaCha20Poly1305, kKinds[2]);
BENCHMARK_CAPTURE(BM_Rekey, AES128GCM, kKinds[0]);
BENCHMARK_CAPTURE(BM_Rekey, ChaCha20Poly1305, kKinds[2]);
BENCHMARK(BM_SubkeyHKDF);
BENCHMARK(BM_Digest);
BENCHMARK_CAPTURE(BM_Stream, AES128GCM, EVP_aes_128_gcm())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Stream, AES256GCM, EVP_aes_256_gcm())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Stream, ChaCha20Poly1305, EVP_chacha20_poly1305())->Apply(sizes);
BENCHMARK(BM_SodiumAES256)->Apply(sizes);
BENCHMARK(BM_SodiumChaCha)->Apply(sizes);
BENCHMARK(BM_Shake128Next16);

}  // namespace

BENCHMARK_MAIN();

#include "core/common/uuid/uuid.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/common/clock/clock.hpp"
#include "core/common/format/format.hpp"

namespace core::common::uuid {
namespace {

constexpr std::string_view kURNPrefix = "urn:uuid:";
// 100-nanosecond ticks from 1582-10-15 (the Gregorian reform) to 1970-01-01.
constexpr uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, or the 36-character form with hyphens at 8, 13, 18 and 23.
bool parsePlain(std::string_view s, UUID& out) {
  const bool hyphens = s.size() == 36;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return false;
      ++pos;
    }
    int hi = hexValue(s[pos]), lo = hexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return true;
}

void setVersion(UUID& u, int version) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
}

// Every connection takes an id: the random bytes come from a per-thread block that one call to
// the random source fills, instead of a call (and its fork checks) per id. A byte is used once.
Status randomBytes(uint8_t* p, size_t n) {
  struct block {
    std::array<uint8_t, 4096> bytes;
    size_t used = 4096;
  };
  thread_local block b;
  if (n > b.bytes.size()) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) return Fail("uuid: random source failed");
    return {};
  }
  if (b.bytes.size() - b.used < n) {
    if (RAND_bytes(b.bytes.data(), static_cast<int>(b.bytes.size())) != 1) return Fail("uuid: random source failed");
    b.used = 0;
  }
  std::memcpy(p, b.bytes.data() + b.used, n);
  OPENSSL_cleanse(b.bytes.data() + b.used, n);
  b.used += n;
  return {};
}

}  // namespace

std::string UUID::String() const {
  static constexpr char digits[] = "0123456789abcdef";
  // Written in place: every connection's id is one of these.
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = digits[bytes[i] >> 4];
    out[at++] = digits[bytes[i] & 0x0f];
  }
  return out;
}

bool UUID::IsNil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

Result<UUID> FromString(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 34 || s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return Fail("uuid: invalid UUID format");
    s = s.substr(1, s.size() - 2);
  } else if (s.size() == 41 || s.size() == 45) {
    if (!s.starts_with(kURNPrefix)) return Fail("uuid: invalid UUID format");
    s.remove_prefix(kURNPrefix.size());
  }
  // The text itself is left out of errors: user ids are credentials.
  if (s.size() != 32 && s.size() != 36) return Fail(Errorf("uuid: incorrect UUID length %d", text.size()));
  UUID u;
  if (!parsePlain(s, u)) return Fail("uuid: invalid UUID format");
  return u;
}

Result<UUID> NewV4() {
  UUID u;
  if (auto st = randomBytes(u.bytes.data(), u.bytes.size()); !st) return Fail(st.error());
  setVersion(u, 4);
  return u;
}

UUID NewV5(const UUID& ns, std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  std::copy_n(digest, u.bytes.size(), u.bytes.begin());
  setVersion(u, 5);
  return u;
}

Result<UUID> NewV6() {
  static std::mutex mu;
  static uint64_t last = 0;
  auto since = clock::WallNow().time_since_epoch();
  uint64_t ticks = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100) +
                   kGregorianToUnix;
  {
    std::lock_guard lock(mu);
    // Strictly increasing within the process, even when the clock stands still or steps back.
    if (ticks <= last) ticks = last + 1;
    last = ticks;
  }
  UUID u;
  if (auto st = randomBytes(u.bytes.data() + 8, 8); !st) return Fail(st.error());
  uint64_t t = ticks & 0x0FFFFFFFFFFFFFFFULL;  // 60 bits
  uint32_t high = static_cast<uint32_t>(t >> 28);
  uint16_t mid = static_cast<uint16_t>(t >> 12);
  uint16_t low = static_cast<uint16_t>(t & 0x0fff);
  u.bytes[0] = static_cast<uint8_t>(high >> 24);
  u.bytes[1] = static_cast<uint8_t>(high >> 16);
  u.bytes[2] = static_cast<uint8_t>(high >> 8);
  u.bytes[3] = static_cast<uint8_t>(high);
  u.bytes[4] = static_cast<uint8_t>(mid >> 8);
  u.bytes[5] = static_cast<uint8_t>(mid);
  u.bytes[6] = static_cast<uint8_t>(low >> 8);
  u.bytes[7] = static_cast<uint8_t>(low);
  setVersion(u, 6);
  return u;
}

}  // namespace core::common::uuid

/*
 * Answers whether a path exists, words a byte count for people, and digests a stream with SHA-256
 * through OpenSSL. The three functions are independent and share no state.
 */
#include "util/file/file.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <memory>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"

namespace tray::util::file {

core::Result<bool> IsExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return core::Fail(core::common::utils::PathError("stat", path, errno));
}

std::string FormatHumanizedFileSize(int64_t size) {
  if (size <= 0) return "0";
  static constexpr const char* units[] = {"", "K", "M", "G", "T", "P", "E"};
  const double value = static_cast<double>(size);
  // The power of 1024 picks the unit: 1536 gives a logarithm of about 1.06, so k is 1 and the
  // result "1.50 KB". The clamp keeps k inside the table.
  int k = static_cast<int>(std::floor(std::log(value) / std::log(1024.0)));
  k = std::clamp(k, 0, 6);
  return core::Sprintf("%.02f %sB", value / std::pow(1024.0, k), units[k]);
}

std::string GetHash(std::istream& reader, int length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  char buf[16384];
  // The last block is usually short and makes read fail, so gcount decides whether bytes remain:
  // 20000 bytes arrive as 16384 and then 3616.
  while (reader.read(buf, sizeof buf) || reader.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(reader.gcount()));
    if (reader.eof()) break;
  }
  if (reader.bad()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  // The digest's 32 bytes give 64 characters, so within this range resize can only shorten.
  if (length >= 1 && length <= 64) out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace tray::util::file

/*
 * Scans a geodata list file one entry at a time until it meets the wanted code. For an entry,
 * Decode reads the tag, the length and the code through Scanner, then either rewinds and returns
 * the whole entry or seeks to the next one. Scanner keeps its count of bytes left in step with the
 * file position, and the length checks rely on that count. A code that is not there shows up as
 * running out of bytes, which gives errCodeNotFound.
 */
#include "core/component/geodata/memconservative/decode.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <sys/stat.h>

#include "core/common/format/format.hpp"
#include "core/component/geodata/loader.hpp"

namespace core::component::geodata::memconservative {

const Error errCodeNotFound = Error::Sentinel("code not found");
const Error errFailedToReadBytes = Error::Sentinel("failed to read bytes");
const Error errFailedToReadExpectedLen = Error::Sentinel("failed to read expected length of bytes");
const Error errInvalidGeodataFile = Error::Sentinel("invalid geodata file");
const Error errInvalidGeodataVarint = Error::Sentinel("invalid geodata varint length");

// EntryCache::Unmarshal uses this to pick the failures that are worth a parse of the whole file; a
// failed open is not among them.
bool IsScanError(const Error& e) {
  return e == errCodeNotFound || e == errFailedToReadBytes || e == errFailedToReadExpectedLen ||
         e == errInvalidGeodataFile || e == errInvalidGeodataVarint;
}

namespace {

constexpr unsigned char kEntryTag = 0x0A;  // field 1, length-delimited

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads a file front to back and knows how many bytes are left.
class Scanner {
 public:
  Scanner(std::FILE* f, uint64_t size) : f_(f), left_(size) {}

  uint64_t Left() const { return left_; }

  // Exactly n bytes, or: nothing left gives errCodeNotFound, fewer than n left
  // errFailedToReadExpectedLen, a read failure errFailedToReadBytes.
  Status Read(void* out, size_t n) {
    // Tested before the end-of-file case, so that an empty code at the very end of the file does
    // not read as "code not found".
    if (n == 0) return {};
    if (left_ == 0) return Fail(errCodeNotFound);
    if (n > left_) return Fail(errFailedToReadExpectedLen);
    const size_t got = std::fread(out, 1, n, f_);
    // A short read without a stream error means the file ended earlier than the size taken at
    // opening.
    if (got != n) return Fail(std::ferror(f_) ? errFailedToReadBytes : errFailedToReadExpectedLen);
    left_ -= n;
    return {};
  }

  Result<unsigned char> Byte() {
    unsigned char b = 0;
    if (auto st = Read(&b, 1); !st) return Fail(st.error());
    return b;
  }

  // A varint read one byte at a time; also returns how many bytes it took.
  Result<std::pair<uint64_t, uint64_t>> Varint() {
    // Seven bits come from each byte, lowest group first, and a clear top bit ends the number. The
    // bytes AC 02 give 44 + 2 * 128 = 300, with a count of 2.
    uint64_t v = 0;
    for (uint64_t i = 0; i < 10; ++i) {
      auto b = Byte();
      if (!b) return Fail(b.error());
      if (i == 9 && *b > 1) break;  // more than 64 bits
      v |= uint64_t(*b & 0x7f) << (7 * i);
      if ((*b & 0x80) == 0) return std::pair{v, i + 1};
    }
    return Fail(errInvalidGeodataVarint);
  }

  // Moves relative to the current position. Forward moves are checked against the bytes left; for
  // a backward move the caller must stay within what it has already read.
  Status Seek(int64_t delta) {
    if (delta > 0 && static_cast<uint64_t>(delta) > left_) return Fail(errFailedToReadExpectedLen);
    if (::fseeko(f_, delta, SEEK_CUR) != 0) return Fail(errFailedToReadBytes);
    // Signed arithmetic lets a negative delta raise the count again after a rewind.
    left_ = static_cast<uint64_t>(static_cast<int64_t>(left_) - delta);
    return {};
  }

 private:
  std::FILE* f_;
  uint64_t left_;
};

}  // namespace

Result<std::string> Decode(const std::string& path, std::string_view code) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rbe"));
  struct stat st {};
  // The null test comes first, so fileno is not called without an open file; errno is read
  // straight after the call that failed.
  if (!f || ::fstat(::fileno(f.get()), &st) != 0) {
    const Error sys = common::errors::FromErrorCode(std::error_code(errno, std::system_category()));
    return Fail(Errorf("failed to open file: %s, base error: %s", path, sys));
  }
  Scanner s(f.get(), static_cast<uint64_t>(st.st_size));
  std::string name;
  for (;;) {
    auto tag = s.Byte();
    if (!tag) return Fail(tag.error());
    if (*tag != kEntryTag) return Fail(errInvalidGeodataFile);
    auto entryLen = s.Varint();
    if (!entryLen) return Fail(entryLen.error());
    const uint64_t l = entryLen->first;
    // Checked before the length is used, so a damaged length can neither size the entry buffer
    // beyond the file nor send a seek past its end.
    if (l > s.Left()) return Fail(errFailedToReadExpectedLen);

    auto codeTag = s.Byte();
    if (!codeTag) return Fail(codeTag.error());
    if (*codeTag != kEntryTag) return Fail(errInvalidGeodataFile);
    auto codeLen = s.Varint();
    if (!codeLen) return Fail(codeLen.error());
    // c is the length of the code and v the number of bytes that length took. Testing 1 + v > l
    // first keeps l - 1 - v from wrapping around.
    const auto [c, v] = *codeLen;
    // The code lies inside the entry, which lies inside the file.
    if (1 + v > l || c > l - 1 - v) return Fail(errInvalidGeodataFile);
    name.resize(static_cast<size_t>(c));
    if (auto st2 = s.Read(name.data(), name.size()); !st2) return Fail(st2.error());

    // Bytes of the entry consumed so far. For the code "CN" that is 1 + 1 + 2 = 4, so an entry of
    // 100 bytes is skipped with a seek of 96.
    const uint64_t head = 1 + v + c;
    if (EqualFold(name, code)) {
      // Back to the entry's first byte, since the result must include the code field to parse as a
      // complete message.
      if (auto st2 = s.Seek(-static_cast<int64_t>(head)); !st2) return Fail(st2.error());
      std::string entry(static_cast<size_t>(l), '\0');
      if (auto st2 = s.Read(entry.data(), entry.size()); !st2) return Fail(st2.error());
      return entry;
    }
    if (auto st2 = s.Seek(static_cast<int64_t>(l - head)); !st2) return Fail(st2.error());
  }
}

}  // namespace core::component::geodata::memconservative

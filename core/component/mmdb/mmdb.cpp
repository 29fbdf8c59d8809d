/*
 * Maps an IP address to a country code through libmaxminddb. An address becomes 4 or 16 raw bytes,
 * then a socket address for the library, and the string found under country/iso_code is copied
 * out. Failed lookups of every kind end in the empty string, so callers need no error path. The
 * shared reader is opened once from the configured path, and an unloaded one takes its place when
 * that fails.
 */
#include "core/constant/path.hpp"
#include "core/component/mmdb/mmdb.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "core/common/format/format.hpp"
#include "core/log/log.hpp"

namespace core::component::mmdb {

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  auto r = std::make_unique<Reader>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->db_);
  if (status != MMDB_SUCCESS) {
    // For an I/O error the library's own text is general, so the system's reason from errno is
    // added.
    if (status == MMDB_IO_ERROR && errno != 0) {
      return Fail(Errorf("%s: %s", MMDB_strerror(status), std::strerror(errno)));
    }
    return Fail(MMDB_strerror(status));
  }
  // Set only after a successful open: the destructor closes, and lookups query, only a handle that
  // was really opened.
  r->open_ = true;
  return r;
}

Reader::~Reader() {
  if (open_) MMDB_close(&db_);
}

std::string Reader::LookupCode(std::span<const uint8_t> ip) const {
  if (!open_) return {};
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
  } else {
    return {};
  }
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&ss), &mmdbError);
  // An address absent from the database is no library error; it shows only in found_entry, so both
  // need checking.
  if (mmdbError != MMDB_SUCCESS || !res.found_entry) return {};
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return {};
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  // The library's string is not null-terminated, so its length must be passed along.
  return std::string(data.utf8_string, data.data_size);
}

std::string Reader::LookupCode(const common::net::IP& ip) const {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return LookupCode(std::span<const uint8_t>(b.data(), b.size()));
  }
  const auto b = ip.to_v6().to_bytes();
  return LookupCode(std::span<const uint8_t>(b.data(), b.size()));
}

Status CheckFile(const std::string& path) {
  auto r = Reader::Open(path);
  if (!r) return Fail(r.error());
  return {};
}

bool Verify() { return CheckFile(constant::Path.MMDB()).has_value(); }

const Reader& Instance() {
  static std::once_flag once;
  static std::unique_ptr<Reader> countryReader;
  std::call_once(once, [] {
    auto r = Reader::Open(constant::Path.MMDB());
    if (r) {
      countryReader = std::move(*r);
      return;
    }
    log::Errorln("Can't load mmdb: %s", r.error());
    // Both paths leave countryReader non-null, which the dereference below relies on; as nothing
    // is thrown, call_once does not try again.
    countryReader = std::make_unique<Reader>();
  });
  return *countryReader;
}

}  // namespace core::component::mmdb

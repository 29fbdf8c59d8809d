// The MaxMind country database "Country.mmdb" in the home directory: the source of country
// lookups by address while the geodata mode is off.
//
//   const auto& r = Instance();             // opened on first use, shared afterwards
//   if (EqualFold(r.LookupCode(ip), "cn")) ...
#pragma once

#include <maxminddb.h>

#include <memory>
#include <span>
#include <string>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"

namespace core::component::mmdb {

// A read-only database, mapped into memory; lookups from any number of threads at once.
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  // A reader that holds no database: every lookup gives the empty code.
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The ISO 3166-1 alpha-2 code of the address's country, or the empty text when the
  // database does not hold the address. Addresses are 4 or 16 bytes.
  std::string LookupCode(std::span<const uint8_t> ip) const;
  std::string LookupCode(const common::net::IP& ip) const;
  bool Loaded() const { return open_; }

 private:
  MMDB_s db_{};
  bool open_ = false;
};

// Whether the file at the database's path opens as a MaxMind database; nothing is kept open.
bool Verify();
// Whether a given file opens as a MaxMind database.
Status CheckFile(const std::string& path);

// The shared reader, opened on the first call. A database that cannot be opened is logged
// as the error "Can't load mmdb: %s" and the reader then matches nothing for the rest of the
// process; the process goes on.
const Reader& Instance();

}  // namespace core::component::mmdb

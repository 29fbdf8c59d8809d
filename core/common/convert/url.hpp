// Share-link URLs. Links carry names in any script and credentials in base64, so the
// splitter is lenient where links are (raw non-ASCII text in the fragment and path) and
// strict where an address is (host characters, IPv6 literals, numeric ports, escapes).
//
//   auto u = ParseURL("trojan://pw@a.example:443?sni=b.example#Name 名");
//   u->host == "a.example"; u->port == "443"; u->fragment == "Name 名";
//   ParseQuery(u->rawQuery).query.Get("sni") == "b.example";
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace core::common::convert {

struct URL {
  std::string scheme;
  bool hasUser = false;
  std::string user;                     // percent-decoded
  std::optional<std::string> password;  // percent-decoded; absent without ":" in the user info
  std::string host;                     // without port and IPv6 brackets, percent-decoded
  std::string port;                     // digits; empty when the URL has none
  std::string path;                     // percent-decoded
  std::string rawQuery;                 // as written, without "?"
  std::string fragment;                 // percent-decoded, without "#"
};

Result<URL> ParseURL(std::string_view raw);

// Query pairs in order. Get gives the first value of a key, or the empty text.
class Query {
 public:
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Pairs separated by "&", each split at its first "="; escapes decoded and "+" read as a
// space. A pair with a raw ";" or a bad escape is dropped and reported in `err`; the
// other pairs are kept.
struct QueryResult {
  Query query;
  std::optional<Error> err;
};
QueryResult ParseQuery(std::string_view raw);

// The link with its user info and query replaced by "REDACTED", fit for a log line.
std::string RedactShareLink(std::string_view line);

}  // namespace core::common::convert
